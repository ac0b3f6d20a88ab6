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

// Releases both arrays; always 1.
int FreeColorTable(ColorTable* table);

// Scans the slots in slot order for `color`; on success stores the slot's
// index through `index` (when given) and returns 1.
[[nodiscard]] int FindColor(const ColorTable* table, uint32_t color, int32_t* index);

// Orders positions first..last of `order` by non-increasing count and renumbers
// their `index` fields. The order among equal counts is part of the output
// format: it decides the palette of every reduced picture. Always 1.
int SortColorTable(ColorTable* table, int32_t first, int32_t last);

// Counts the values of an IMAGE_PAL8 picture by direct indexing: slot v stands
// for value v. Returns the number of distinct values (unsorted), 0 otherwise.
[[nodiscard]] int32_t CountPal8Colors(const ImageData* image, ColorTable* table);

// Counts the distinct values of any picture: IMAGE_PAL8 as above, IMAGE_PAL16
// and IMAGE_RGB by hashing, after which the table is sorted. 0 when there are
// no pixels or more than 256 distinct values (the table is then released).
[[nodiscard]] int32_t CountColors(const ImageData* image, ColorTable* table);

// CountColors for IMAGE_PAL16 and IMAGE_RGB pictures that also records where
// each value went: with a result n > 0, byte p of the pixel buffer holds the
// number of the slot (0 to 255) that pixel p's value was counted in, for
// every pixel p the reader filled (filledBegin <= p < filledEnd); the rest of
// the buffer is undefined. With 0 (no pixels, more than 256 values, another
// type) the pixels are exactly as they were.
//
// Counting reads only the filled pixels; the others count as the zeros they
// are, with the same counts, slots and order as if they had been read.
[[nodiscard]] int32_t CountAndMarkColors(ImageData* image, ColorTable* table);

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

// Rewrites `n` slot numbers (hashed pictures) as new indices; `out` may be
// `marks` itself.
void MapMarkedPixels(const PaletteReduction* plan, const uint8_t* marks, size_t n, uint8_t* out);

// Rewrites a picture of at most 256 distinct values as IMAGE_PAL8 with a
// frequency-ordered palette of the used colours (1), or leaves it exactly as
// it was (0).
int OptimizePalette(ImageData* image);
