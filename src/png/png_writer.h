// Writes an image record as a PNG file through libpng.
#pragma once

#include <cstdint>

#include "image.h"

constexpr int16_t PNG_ERROR_ARGUMENT = 1;    // no path or no image
constexpr int16_t PNG_ERROR_OPEN = 2;        // output could not be opened for writing
constexpr int16_t PNG_ERROR_LIBRARY = 3;     // libpng structures not created
constexpr int16_t PNG_ERROR_TYPE = 5;        // not one of the three image types
constexpr int16_t PNG_ERROR_EMPTY = 7;       // width or height is 0
constexpr int16_t PNG_ERROR_ROWS = 8;        // the picture's rows could not be had: its source says why
constexpr int16_t PNG_ERROR_WRITE = 999;     // libpng or the file system failed while writing

// A picture handed to the writer a row at a time, top row first, in
// ImageData's layout: width bytes (IMAGE_PAL8), 2 * width (IMAGE_PAL16) or
// width quads (IMAGE_RGB), or for IMAGE_RGB with bytesPerPixel 3, blue,
// green, red as a 24-bit bitmap holds them.
struct PngRowSource {
    int16_t type = 0;
    int16_t bytesPerPixel = 0;  // IMAGE_RGB: 3 or 4 (quads, also when 0)
    int32_t width = 0;
    int32_t height = 0;
    int32_t paletteCount = 0;        // indexed types
    const uint8_t* palette = nullptr;  // paletteCount quads
    void* context = nullptr;
    // The next row, valid until the next call; nullptr when it cannot be had.
    const uint8_t* (*nextRow)(void* context) = nullptr;
    // Back to the top row; false when the rows cannot be had again. Never
    // called when absent.
    bool (*restart)(void* context) = nullptr;
    // Called when the rows are no longer needed, before the output takes
    // its name (the source may then be closed); may be absent.
    void (*finish)(void* context) = nullptr;
};

// False when libpng will refuse the picture's size (by default a width or
// height above 1,000,000): no work that only a successful write could use is
// worth doing then. SavePng still reports the refusal itself.
[[nodiscard]] bool PngWriterAccepts(const ImageData* image);
[[nodiscard]] bool PngWriterAcceptsSize(int32_t width, int32_t height);

// Writes `image` to `path`: a palette PNG (PLTE of 256 entries) for indexed
// images, an RGB PNG for true colour. Returns 1, or 0 with the reason in
// *errorCode (when errorCode is given). The output appears only when complete.
[[nodiscard]] int SavePng(const char* path, const ImageData* image, int16_t* errorCode);

// The same for a picture whose rows come one at a time. The rows are asked
// for once, or again from the top when the file has to be written again and
// the source can restart.
[[nodiscard]] int SavePngRows(const char* path, const PngRowSource* picture, int16_t* errorCode);

// How many times in this process the threads' stream was not kept and the
// file was written again by libpng alone. Users never see it; fuzzers and
// tests treat any as a failure.
[[nodiscard]] unsigned long ParallelFallbacks();
