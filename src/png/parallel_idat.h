// A picture's IDAT data compressed on several cores into the very bytes
// libpng and zlib write on one.
#pragma once

#include <png.h>

#include "deflate.h"
#include "png_writer.h"

// How a picture's IDAT data is compressed, decided once per picture.
struct IdatPlan {
    unsigned threads = 0;  // 0: libpng compresses it itself
    // MORVALIN_THREADS named the number: the threads are used whatever a
    // sample of the stream says; otherwise zlib alone writes the stream
    // where the sample shows that the threads would not pay.
    bool threadsAskedFor = false;
};

// The plan for a picture: libpng alone (threads 0) for an output that
// cannot be taken back (`canWriteAgain` false), one processor, a zlib or
// libpng whose output is not the one reproduced, a picture small enough for
// libpng to shrink zlib's window, or one of less than 512 KiB of data,
// which zlib compresses in less time than threads take to start. Otherwise
// a thread for each processor, at most kMostIdatThreads; `asked` above 0
// (MORVALIN_THREADS) is the number of threads instead, 1 for none.
IdatPlan PlanIdat(const PngPicture& picture, bool canWriteAgain, unsigned asked);

// The threads a picture's stream is worth, of the `threads` the plan
// allows, by what its sample says zlib would take: 0 where zlib alone is
// faster (a stream so easily compressed, one colour, ramps, text, that zlib
// spends little on each byte, or one too short to repay starting threads).
unsigned IdatThreadsThatPay(const DeflateSample& sample, unsigned threads);

// More threads than this would only hold more segments in memory.
constexpr unsigned kMostIdatThreads = 64;

// Writes a chunk through libpng: false when libpng or the file refused it,
// with libpng's error handler left as it was.
[[nodiscard]] bool WritePngChunk(png_structp png, const char* type, const uint8_t* data, size_t length);

// After png_write_info: writes the IDAT chunks through libpng.
// The plan's threads, or zlib alone where its sample says so.
// Returns 1, or 0, the chunks written so far then not to be kept, either
// with *notKept (the threads' stream was wrong, or memory or a thread ran
// out: the file is to be written again by libpng alone) or with the reason
// in *errorCode: PNG_ERROR_ROWS (the source had no row) or PNG_ERROR_WRITE
// (libpng or the file refused a chunk). libpng's error handler is left as
// it was.
[[nodiscard]] int WriteIdatInParallel(png_structp png, const PngPicture& picture, PngRowSource* rows,
                                      const IdatPlan& plan, bool* notKept, int16_t* errorCode);
