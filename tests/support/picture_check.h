// Pictures for end-to-end tests, and the check that a PNG shows exactly the
// colours of the bitmap it was made from.
#pragma once

#include <cstdint>
#include <string>

#include "bmp_builder.h"

// A small deterministic mixer, so that every case has its own pixels.
uint32_t Mix(uint32_t x);

// What pixel value `value` of `bitmap` looks like as 0x00RRGGBB.
uint32_t ExpectedColour(const BmpSpec& bitmap, uint32_t value);

// Whether a 16-bit bitmap's pixels are 5-5-5 colours: it has no colour
// table, or values that reach past it (the table is then a display hint).
bool SixteenBitsAreColours(const BmpSpec& bitmap);

// A picture of `bitCount` bits with pseudo-random pixels; indexed pictures
// get a 6-entry colour table and values 0 to 7 (6 and 7 lie beyond it:
// black in an 8-bit picture, and a 16-bit one is read as 5-5-5 colours).
BmpSpec Picture(int bitCount, int32_t width, int32_t height, bool topDown, uint32_t seed);

// Decodes `pngPath` and expects the size and every pixel's colour of `bitmap`,
// and no chunk besides IHDR, PLTE, IDAT and IEND.
void ExpectSamePicture(const BmpSpec& bitmap, const std::string& pngPath, const std::string& label);
