// The filter libpng's default heuristic gives a row of 8-bit true colour,
// found faster than libpng finds it, so that the writer can name it and
// libpng only applies it. The PNG bytes stay exactly those of libpng's own
// choice.
#pragma once

#include <cstddef>
#include <cstdint>

// Zero bytes a row buffer must have in front of its first byte: the "left"
// neighbours of the first pixel, and room for reading them in blocks.
constexpr size_t kRowFilterPadding = 16;

// Returns the PNG filter type (0 none, 1 sub, 2 up, 3 average, 4 Paeth) with
// the smallest sum of the filtered bytes taken as signed magnitudes (a byte
// v counts min(v, 256 - v)); the earlier type wins a tie. This is the
// "minimum sum of absolute differences" libpng uses when all five filters are
// allowed. `row` and `previous` (all zeros for the first row) hold `rowBytes`
// bytes each, preceded by kRowFilterPadding zero bytes.
int ChooseRowFilter(const uint8_t* row, const uint8_t* previous, size_t rowBytes,
                    size_t bytesPerPixel);

// Writes `row` filtered with `type` (as above) to `out`, `rowBytes` bytes:
// what libpng writes for the row after the filter-type byte. `row` and
// `previous` are padded as for ChooseRowFilter.
void ApplyRowFilter(int type, const uint8_t* row, const uint8_t* previous, size_t rowBytes, size_t bytesPerPixel,
                    uint8_t* out);

// Blue, green, red and a fourth byte per pixel to red, green, blue. `rgb`
// has one byte of room after the last pixel.
void ConvertQuadsToRgb(const uint8_t* quads, int32_t width, uint8_t* rgb);

// Blue, green, red per pixel (as a 24-bit bitmap holds them) to red, green,
// blue. `rgb` has one byte of room after the last pixel.
void ConvertBgrToRgb(const uint8_t* bgr, int32_t width, uint8_t* rgb);
