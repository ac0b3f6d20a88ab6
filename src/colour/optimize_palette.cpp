#include <cstdlib>
#include <cstring>

#include "colour.h"

namespace {

// The new entry for an old palette index. A value beyond the palette the
// file declared has no colour of its own and takes black, as it would have
// been written without reduction.
void CopyOldEntry(const ImageData* image, uint32_t value, uint8_t* entry) {
    if (value < static_cast<uint32_t>(image->paletteCount > 0 ? image->paletteCount : 0))
        std::memcpy(entry, GetImagePalette(image) + static_cast<size_t>(value) * kQuadBytes, kQuadBytes);
    else
        std::memset(entry, 0, kQuadBytes);
}

void StoreQuad(uint32_t key, uint8_t* entry) {
    for (int b = 0; b < kQuadBytes; ++b) entry[b] = static_cast<uint8_t>(key >> (8 * b));
}

// Rewrites a hashed picture in place as one byte per pixel: pixel p's new
// value, its slot's index, goes to byte p, which lies at or before the
// pixel's own bytes, so nothing is overwritten before it is read. The lookup
// follows the key's hash chain and lands on the slot a scan in slot order
// would find first. Every key was counted from these very pixels, so each is
// found; false only if the table does not describe the picture.
template <int kBytes>
bool RenumberInPlace(uint8_t* bits, size_t pixels, const ColorTable& table) {
    const ColorSlot* slots = table.slots.get();
    uint32_t lastKey = 0;
    uint8_t lastIndex = 0;
    bool known = false;
    for (size_t p = 0; p < pixels; ++p) {
        const uint32_t key = LoadPixelKey<kBytes>(bits + kBytes * p);
        if (key != lastKey || !known) {
            const int32_t slot = FindHashedSlot(slots, key);
            if (slot < 0) return false;
            lastKey = key;
            lastIndex = static_cast<uint8_t>(slots[slot].index);
            known = true;
        }
        bits[p] = lastIndex;
    }
    return true;
}

// Gives the pixel buffer back down to one byte per pixel. Where the system
// keeps the larger block instead, it stays usable as it is.
void ShrinkToOneBytePerPixel(ImageData* image, size_t pixels) {
    uint8_t* old = image->bits.release();
    void* smaller = std::realloc(old, pixels);
    image->bits.reset(static_cast<uint8_t*>(smaller != nullptr ? smaller : old));
}

}  // namespace

int OptimizePalette(ImageData* image) {
    if (image == nullptr || GetImageBits(image) == nullptr) return 0;
    const int16_t type = image->type;
    if (type != IMAGE_PAL8 && type != IMAGE_PAL16 && type != IMAGE_RGB) return 0;
    if (type != IMAGE_RGB && GetImagePalette(image) == nullptr) return 0;

    ColorTable table;
    const int32_t distinct = CountColors(image, &table);
    if (distinct == 0) return 0;  // no pixels, or more than 256 values: keep as is
    // The 8-bit count is direct and unsorted; the hashed counts come sorted.
    if (type == IMAGE_PAL8) SortColorTable(&table, 0, kColorTableSlots - 1);

    // The new palette is written in full, so it needs no clearing. The
    // pixels are rewritten in place: a second pixel buffer would cost a byte
    // per pixel more at the peak.
    const size_t pixels = ImagePixelCount(image);
    ImageBlock palette = AllocateImageBlock(distinct, 1, kQuadBytes, false);
    if (!palette) return 0;

    for (int32_t i = 0; i < distinct; ++i) {
        uint8_t* entry = palette.get() + static_cast<size_t>(i) * kQuadBytes;
        const uint32_t value = table.order[i]->color;
        if (type == IMAGE_RGB)
            StoreQuad(value, entry);  // the colour itself, fourth byte included
        else
            CopyOldEntry(image, value, entry);
    }

    // From here on the record's pixels change, and nothing can fail.
    uint8_t* bits = GetImageBits(image);
    if (type == IMAGE_PAL8) {
        // Slot v stands for value v: no search needed.
        uint8_t newIndex[kColorTableSlots];
        for (int32_t v = 0; v < kColorTableSlots; ++v)
            newIndex[v] = static_cast<uint8_t>(table.slots[v].index);
        for (size_t p = 0; p < pixels; ++p) bits[p] = newIndex[bits[p]];
    } else {
        const bool renumbered = image->bytesPerPixel == 2
                                    ? RenumberInPlace<2>(bits, pixels, table)
                                    : RenumberInPlace<kQuadBytes>(bits, pixels, table);
        if (!renumbered) {
            // Cannot happen for a table counted from this picture; should it
            // ever, the half-rewritten pixels must not be written out.
            FreeImage(image);
            return 0;
        }
        ShrinkToOneBytePerPixel(image, pixels);
    }

    image->palette = std::move(palette);
    image->type = IMAGE_PAL8;
    image->bytesPerPixel = 1;
    image->paletteCount = distinct;
    return 1;
}
