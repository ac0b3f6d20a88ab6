// A bitmap opened for reading its rows on request, top row first, as many
// times over as a conversion needs: a file is read again from where the
// rows lie, a source that cannot seek (a pipe) replays what it kept. Only a
// strip of rows is in memory at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "bmp_codes.h"
#include "image.h"
#include "platform.h"

// The largest profile carried: PNG readers built on libpng refuse larger
// ones (it allocates at most 8,000,000 bytes for a chunk's data).
constexpr uint32_t kMostProfileBytes = 8000000;


struct BmpRowsState;
struct BmpRowsStateDeleter {
    void operator()(BmpRowsState* state) const;
};

struct BmpRows {
    int16_t type = 0;           // IMAGE_PAL8, IMAGE_PAL16 or IMAGE_RGB
    // Of the rows handed out: 1, 2, 3 (24-bit: blue, green, red, as the file
    // holds them) or 4 (quads: 32-bit, and colours in bit masks).
    int16_t bytesPerPixel = 0;
    int32_t width = 0;
    int32_t height = 0;         // rows, top-down or not
    int32_t paletteCount = 0;   // indexed types: the colour table as the file declares it
    ImageBlock palette;         // paletteCount quads, fourth byte 0
    // The quads' fourth byte is the alpha of an alpha mask (0 transparent,
    // 255 opaque), not a byte the picture leaves unused.
    bool alpha = false;
    // The colour profile the file embeds, to be carried into the PNG, or
    // none; when the file declares one that cannot be had, profileNote says
    // why, for a note to the user.
    ImageBlock profile;
    size_t profileBytes = 0;
    const char* profileNote = nullptr;
    // Why the source could not be opened (errno), and why a read failed
    // where the code alone does not say: for DescribeReadFailure.
    int openError = 0;
    std::string failure;
    // Once closed: the rows the file held when it ended before its last
    // row's pixels (the rest came out as zeros), else -1.
    int64_t rowsHeldWhenCut = -1;
    // The file the picture is read from, so that exactly that file, and not
    // whatever its name holds later, is deleted on request.
    FileIdentity source;
    std::unique_ptr<BmpRowsState, BmpRowsStateDeleter> state;
};

// A run of rows from the picture's top.
struct BmpStrip {
    int64_t firstRow = 0;
    int64_t rows = 0;  // 0 once every row was handed out
    // rows * width * bytesPerPixel bytes, and one readable byte after them;
    // nullptr for rows the file never held, which are zeros and take no
    // memory however many they are.
    const uint8_t* pixels = nullptr;
};

// A reader's failure in words for the user: the system's reason for code 1,
// else what the code means for this bitmap.
std::string DescribeReadFailure(const BmpRows& bmp, int16_t code);

// Reads the header and the colour table. Returns 1, or 0 with the
// reader's code (1, 2, 4 or 100) in *errorCode.
[[nodiscard]] int16_t OpenBmp(BmpRows* bmp, const char* path, int16_t* errorCode);

// The next strip of rows. 0 with BMP_ERROR_CHANGED when the file no longer
// holds the rows it held when it was opened, or BMP_ERROR_ALLOCATION when
// memory ran out; the strip is then not to be used.
[[nodiscard]] int ReadBmpStrip(BmpRows* bmp, BmpStrip* strip, int16_t* errorCode);

// Goes back to the top row (1), or 0 when the rows cannot be read again:
// BMP_ERROR_ALLOCATION where a pipe's rows could not all be kept,
// BMP_ERROR_GONE where the reader was closed or a pipe's rows were read on
// past what it kept.
[[nodiscard]] int RestartBmpRows(BmpRows* bmp, int16_t* errorCode);

// Whether RestartBmpRows will succeed after any number of strips.
bool BmpRowsCanRestart(const BmpRows* bmp);

// A pipe's rows not read yet need not be kept for another pass: they are
// read once, and RestartBmpRows can no longer go back past them.
void StopKeepingBmpRows(BmpRows* bmp);

// A 16-bit picture with a colour table whose values reach past the table:
// the table is a display hint, as other readers take it, and the pixels
// are 5-5-5 colours. Turns `bmp` into that true-colour picture (quads), its
// rows from the top again. 1, or 0 with the reader's code: the rows cannot
// be had again (a pipe whose rows were not kept), or memory ran out.
[[nodiscard]] int ReadSixteenBitsAsColours(BmpRows* bmp, int16_t* errorCode);

// Whether any of `count` 16-bit values (little-endian) lies past `entries`.
bool ValuesPastTable(const uint8_t* values, size_t count, int32_t entries);

// Closes the source once its rows are no longer needed: strips can no
// longer be read, nor the rows restarted. The header's fields and the
// source's identity remain, and whether the file was cut short
// (rowsHeldWhenCut), known once every row was read.
void CloseBmp(BmpRows* bmp);

// The picture's rows that the file holds, [*begin, *end) from the top; only
// final once every strip was read, as a pipe shows its end only then.
void GetHeldRows(const BmpRows* bmp, int64_t* begin, int64_t* end);
