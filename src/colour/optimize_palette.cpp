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

// New pixel values for a hashed picture: each key's slot index. The lookup
// follows the key's hash chain and lands on the slot a scan in slot order
// would find first, at a fraction of the cost.
bool RenumberHashed(const ImageData* image, const ColorTable& table, size_t pixels,
                    uint8_t* out) {
    const uint8_t* bits = GetImageBits(image);
    uint32_t lastKey = 0;
    int32_t lastIndex = -1;
    for (size_t p = 0; p < pixels; ++p) {
        const uint32_t key = PixelKey(bits, image->bytesPerPixel, p);
        if (key != lastKey || lastIndex < 0) {
            const int32_t slot = LookupHashedColor(&table, key);
            if (slot < 0) return false;
            lastKey = key;
            lastIndex = table.slots[slot].index;
        }
        out[p] = static_cast<uint8_t>(lastIndex);
    }
    return true;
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

    // Replacement buffers are written in full, so they need no clearing.
    const size_t pixels = ImagePixelCount(image);
    ImageBlock palette = AllocateImageBlock(distinct, 1, kQuadBytes, false);
    ImageBlock bits = AllocateImageBlock(image->width, image->height, 1, false);
    if (!palette || !bits) return 0;

    for (int32_t i = 0; i < distinct; ++i) {
        uint8_t* entry = palette.get() + static_cast<size_t>(i) * kQuadBytes;
        const uint32_t value = table.order[i]->color;
        if (type == IMAGE_RGB)
            StoreQuad(value, entry);  // the colour itself, fourth byte included
        else
            CopyOldEntry(image, value, entry);
    }

    if (type == IMAGE_PAL8) {
        // Slot v stands for value v: no search needed.
        const uint8_t* old = GetImageBits(image);
        for (size_t p = 0; p < pixels; ++p)
            bits[p] = static_cast<uint8_t>(table.slots[old[p]].index);
    } else if (!RenumberHashed(image, table, pixels, bits.get())) {
        return 0;  // the record is untouched; the new buffers are released
    }

    // Only now, with both new buffers complete, is the record changed.
    image->palette = std::move(palette);
    image->bits = std::move(bits);
    image->type = IMAGE_PAL8;
    image->bytesPerPixel = 1;
    image->paletteCount = distinct;
    return 1;
}
