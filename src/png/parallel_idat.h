// A picture's IDAT data compressed on several cores into the very bytes
// libpng and zlib write on one.
#pragma once

#include <png.h>

#include "png_writer.h"

// How many threads the picture's IDAT data can be compressed with; 0 when
// libpng is to compress it itself: one processor, a zlib or libpng whose
// output is not the one reproduced, a picture small enough for libpng to
// shrink zlib's window, or one of less than 512 KiB of data, which zlib
// compresses in less time than threads take to start. MORVALIN_THREADS=N
// asks for N threads (1: none) instead of one for each processor.
unsigned ParallelIdatThreads(const PngPicture& picture);

// The threads' stream was wrong, or memory or a thread ran out: the file is
// to be written again by libpng alone. Beside the writer's own codes.
constexpr int16_t IDAT_NOT_KEPT = -1;

// After png_write_info: writes the IDAT chunks and IEND through libpng.
// Unless MORVALIN_THREADS named the number of threads, zlib alone writes the
// stream where a sample of it shows that the threads would not pay.
// Returns 1, or 0 with the reason in *errorCode: PNG_ERROR_ROWS (the source
// had no row), PNG_ERROR_WRITE (libpng or the file refused a chunk) or
// IDAT_NOT_KEPT; the chunks written so far are then not to be kept.
// libpng's error handler is left as it was.
[[nodiscard]] int WriteIdatInParallel(png_structp png, const PngPicture& picture, PngRowSource* rows,
                                      unsigned threads, int16_t* errorCode);
