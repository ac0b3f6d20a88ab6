// What every room says about a picture: its types, the colour quad its
// palettes and true-colour pixels are made of, and the blocks that hold them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

constexpr int16_t IMAGE_PAL8 = 1;   // indexed, one-byte pixel values
constexpr int16_t IMAGE_PAL16 = 2;  // indexed, two-byte little-endian pixel values
constexpr int16_t IMAGE_RGB = 24;   // true colour, one colour quad per pixel

// The two types whose pixels index a palette.
inline bool IsIndexedType(int16_t type) { return type == IMAGE_PAL8 || type == IMAGE_PAL16; }

// A colour quad is 4 bytes: blue, green, red and a fourth byte that is 0 except
// for pixels read from 32-bit bitmaps without bit fields, and the alpha of
// bitmaps with an alpha mask. Palette entries and true-colour pixels
// share the layout, so a pixel can become a palette entry unchanged.
constexpr int kQuadBytes = 4;
constexpr int kQuadBlue = 0;
constexpr int kQuadGreen = 1;
constexpr int kQuadRed = 2;
constexpr int kQuadFourth = 3;

// The lowest and highest alpha of the quads seen so far, and whether a
// picture's alpha is worth keeping: neither every pixel opaque nor every
// pixel wholly transparent (writers that leave the alpha byte 0 mean no
// transparency, and browsers show such a picture opaque).
struct AlphaRange {
    uint8_t lowest = 255;
    uint8_t highest = 0;
    void Add(const uint8_t* quads, size_t count) {
        for (size_t i = 0; i < count; ++i) {
            const uint8_t a = quads[i * kQuadBytes + kQuadFourth];
            if (a < lowest) lowest = a;
            if (a > highest) highest = a;
        }
    }
    void AddZeros() { lowest = 0; }
    bool Kept() const { return lowest < 255 && highest > 0; }
};

// Blocks come from calloc: zero-filled without touching every page, which keeps
// a huge but mostly empty picture from costing its full size in memory.
struct FreeDeleter {
    void operator()(uint8_t* block) const { std::free(block); }
};
using ImageBlock = std::unique_ptr<uint8_t[], FreeDeleter>;

// A block of width * height items of bytesPerItem bytes, zero-filled or not;
// empty when the size is negative or cannot be addressed, or allocation
// fails. A block of size zero is still a block.
ImageBlock AllocateImageBlock(int64_t width, int64_t height, int64_t bytesPerItem,
                              bool zeroFilled);
