// The filter libpng's default heuristic gives a row of 8-bit true colour,
// found faster than libpng finds it, so that the writer can name it and
// libpng only applies it. The PNG bytes stay exactly those of libpng's own
// choice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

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

// Blue, green, red, alpha per pixel to red, green, blue, alpha.
void ConvertQuadsToRgba(const uint8_t* quads, int32_t width, uint8_t* rgba);

// A true-colour picture's rows as PNG wants them, one after another: each
// bitmap row (blue, green, red, or quads) made RGB, or RGBA from quads whose
// fourth byte is alpha, behind the zero padding the filters read, beside
// the row before it (zeros before the first row). The one place both writers
// make true-colour rows and choose their filters, so that the two paths
// cannot drift apart and out of libpng's bytes.
class RgbRows {
public:
    // The two rows for a picture `width` pixels wide of `channels` 3 (RGB)
    // or 4 (RGBA); false without memory.
    bool Prepare(int32_t width, int channels);
    // Makes the next row from a bitmap row of `bytesPerPixel` 3 (else quads)
    // and returns it; the previous row becomes the one before.
    const uint8_t* Next(const uint8_t* bitmapRow, int bytesPerPixel);
    // The filter libpng would choose for the row made last.
    int ChooseFilter() const;
    // That row filtered with `type`, to `out` (channels * width bytes).
    void Filter(int type, uint8_t* out) const;

private:
    std::vector<uint8_t> rows_;
    uint8_t* current_ = nullptr;
    uint8_t* previous_ = nullptr;
    int32_t width_ = 0;
    size_t channels_ = 3;
};
