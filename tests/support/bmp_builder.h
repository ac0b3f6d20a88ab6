// Builds Windows bitmaps for the tests, valid or deliberately broken.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

struct BmpSpec {
    int bitCount = 24;
    int32_t width = 1;
    int32_t height = 1;  // rows given; stored bottom-up unless topDown
    bool topDown = false;
    // Colour table entries as 0x00RRGGBB, written blue, green, red, 0.
    std::vector<uint32_t> palette;
    // Pixels top row first: an index for 1 to 8 and 16 bits, 0x00RRGGBB for
    // 24 bits, 0xXXRRGGBB for 32 bits (XX is the fourth byte); a whole pixel
    // value for bit fields.
    std::vector<uint32_t> pixels;
    // Bit-field masks, red, green, blue (and alpha): in the header from the
    // 52-byte one on, else right after it.
    std::vector<uint32_t> masks;
    // The pixel data as given (run-length codes) in place of `pixels`.
    std::vector<uint8_t> codes;
    // Header fields that default to what the rest of the bitmap implies.
    std::optional<int32_t> colourCount;
    std::optional<uint32_t> pixelOffset;
    uint32_t compression = 0;
    // 12: OS/2 1.x, with 16-bit sizes and 3-byte table entries; 16 to 39:
    // OS/2 2.x cut short; below 12: the 40-byte fields, the table among them.
    uint32_t infoSize = 40;
    uint8_t paddingByte = 0xEE;  // padding is garbage in real files; it must be skipped
};

std::vector<uint8_t> BuildBmp(const BmpSpec& bitmap);

// Overwrites a little-endian field of a built file.
void PutU32(std::vector<uint8_t>* file, size_t offset, uint32_t value);
void PutU16(std::vector<uint8_t>* file, size_t offset, uint16_t value);

// A copy of `file` with one field overwritten.
std::vector<uint8_t> WithU32(std::vector<uint8_t> file, size_t offset, uint32_t value);
std::vector<uint8_t> WithU16(std::vector<uint8_t> file, size_t offset, uint16_t value);

// Header field offsets.
constexpr size_t kOffPixelOffset = 10;
constexpr size_t kOffInfoSize = 14;
constexpr size_t kOffWidth = 18;
constexpr size_t kOffHeight = 22;
constexpr size_t kOffBitCount = 28;
constexpr size_t kOffCompression = 30;
constexpr size_t kOffColourCount = 46;

// A small ICC profile libpng accepts for an RGB picture: a display
// profile's 128-byte header (RGB data, XYZ connection space, the D50
// illuminant) and a tag table holding its white point, then `padding` bytes
// that do not compress (libpng's reader refuses an iCCP chunk of fewer than
// 92 bytes).
std::vector<uint8_t> DisplayProfile(size_t padding = 0);

// `bitmap` in a version-5 header whose colour space is "MBED", embedding
// `profile` after the pixels (where writers put it) or right before them;
// its declared length is `declared` where that is not -1.
std::vector<uint8_t> BuildBmpWithProfile(const BmpSpec& bitmap, const std::vector<uint8_t>& profile,
                                         int64_t declared = -1, bool beforePixels = false);

// The pixels of an 8- or 4-bit bitmap as RLE8 or RLE4 codes: encoded runs
// only, an end-of-line code after each row and end-of-bitmap at the end.
std::vector<uint8_t> EncodeRle(const BmpSpec& bitmap);
