// Writes an image record as a PNG file through libpng.
#pragma once

#include <cstdint>

#include "image.h"

constexpr int16_t PNG_ERROR_ARGUMENT = 1;    // no path or no image
constexpr int16_t PNG_ERROR_OPEN = 2;        // output could not be opened for writing
constexpr int16_t PNG_ERROR_LIBRARY = 3;     // libpng structures not created
constexpr int16_t PNG_ERROR_TYPE = 5;        // not one of the three image types
constexpr int16_t PNG_ERROR_EMPTY = 7;       // width or height is 0
constexpr int16_t PNG_ERROR_WRITE = 999;     // libpng or the file system failed while writing

// False when libpng will refuse the picture's size (by default a width or
// height above 1,000,000): no work that only a successful write could use is
// worth doing then. SavePng still reports the refusal itself.
[[nodiscard]] bool PngWriterAccepts(const ImageData* image);

// Writes `image` to `path`: a palette PNG (PLTE of 256 entries) for indexed
// images, an RGB PNG for true colour. Returns 1, or 0 with the reason in
// *errorCode (when errorCode is given). The output appears only when complete.
[[nodiscard]] int SavePng(const char* path, const ImageData* image, int16_t* errorCode);

// How many times in this process the threads' stream was not kept and the
// file was written again by libpng alone. Users never see it; fuzzers and
// tests treat any as a failure.
[[nodiscard]] unsigned long ParallelFallbacks();
