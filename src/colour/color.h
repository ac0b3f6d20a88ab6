// Colour reduction: counting the distinct pixel values of a picture in a
// 256-slot table, ordering them by frequency, and rewriting every picture of
// at most 256 values as an 8-bit palette image, most frequent colour first.
#pragma once

#include <cstdint>
#include <memory>

#include "image.h"

constexpr int32_t kColorTableSlots = 256;

struct ColorSlot {
    uint32_t color;  // the pixel value: an index, a 16-bit value or a whole quad
    uint32_t count;  // pixels carrying it; 0 marks a free slot
    int32_t index;   // the new palette index: the slot's position in `order`
};

struct ColorTable {
    std::unique_ptr<ColorSlot[]> slots;
    std::unique_ptr<ColorSlot*[]> order;  // the sort permutes this, never the slots
    int32_t size = 0;
};

// Sets up `size` (1 to 256) slots: slot i has color i, count 0, index i and
// order[i] points at it. 0 for a size out of range or a failed allocation.
[[nodiscard]] int InitColorTable(ColorTable* table, int32_t size);

// Orders positions first..last of `order` by non-increasing count and renumbers
// their `index` fields. The order among equal counts is part of the output
// format: it decides the palette of every reduced picture. Always 1.
int SortColorTable(ColorTable* table, int32_t first, int32_t last);

// The hash key of a pixel: the 16-bit value or the quad as a little-endian
// 32-bit number (all four bytes; a triple has a fourth byte of 0, and needs
// one readable byte after it). Inline: it runs once per pixel.
template <int kBytes>
inline uint32_t LoadPixelKey(const uint8_t* v) {
    static_assert(kBytes == 2 || kBytes == 3 || kBytes == kQuadBytes, "16-bit values, triples or quads");
    if constexpr (kBytes == 2) {
        return static_cast<uint32_t>(v[0] | v[1] << 8);
    } else if constexpr (kBytes == 3) {
        // A blue-green-red triple is the quad whose fourth byte is 0. Read
        // as four bytes, the byte after the triple must be readable.
        return LoadPixelKey<kQuadBytes>(v) & 0x00FFFFFFu;
    } else {
        return static_cast<uint32_t>(v[0]) | static_cast<uint32_t>(v[1]) << 8 |
               static_cast<uint32_t>(v[2]) << 16 | static_cast<uint32_t>(v[3]) << 24;
    }
}

// A key's home slot: the low byte of key ^ key >> 8 ^ key >> 16.
inline uint32_t HashHomeSlot(uint32_t key) { return (key ^ (key >> 8) ^ (key >> 16)) & 0xFF; }

constexpr uint16_t kNotCounted = 0x100;

// What reducing a picture of at most 256 values makes of it: the new
// palette, most frequent colour first, and the new index of every counted
// value.
struct PaletteReduction {
    int32_t paletteCount = 0;
    uint8_t palette[kColorTableSlots * kQuadBytes];  // paletteCount quads are used
    // By slot for hashed pictures, by value for 8-bit ones; kNotCounted for
    // a value the count never met.
    uint16_t newIndex[kColorTableSlots];
    uint8_t zeroIndex = 0;  // the new index of value 0, when it was met
};

// Plans the reduction of a picture of `type` (8-bit pictures with their old
// palette of `oldCount` quads) from its table, counted and sorted by
// frequency with `distinct` values (1 to 256). Always 1.
int PlanPaletteReduction(const ColorTable* table, int32_t distinct, int16_t type, const uint8_t* oldPalette,
                         int32_t oldCount, PaletteReduction* plan);

