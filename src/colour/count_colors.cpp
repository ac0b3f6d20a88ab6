#include <limits>

#include "colour.h"

namespace {

// Counting happens in 64 bits and is stored saturated: a picture of more than
// 2^32 pixels must not wrap a count to 0, which would mark a used slot free.
void StoreCounts(const uint64_t* counts, ColorTable* table) {
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    for (int32_t i = 0; i < table->size; ++i)
        table->slots[i].count = static_cast<uint32_t>(counts[i] < kMax ? counts[i] : kMax);
}

uint32_t HomeSlot(uint32_t key) { return (key ^ (key >> 8) ^ (key >> 16)) & 0xFF; }

// Open addressing with linear probing over the 256 slots. Returns the number
// of distinct keys, or -1 as soon as one finds no free slot.
int32_t CountHashed(const ImageData* image, ColorTable* table) {
    const uint8_t* bits = GetImageBits(image);
    const size_t pixels = ImagePixelCount(image);
    ColorSlot* slots = table->slots.get();
    uint64_t counts[kColorTableSlots] = {};
    int32_t distinct = 0;
    // Neighbouring pixels usually repeat: remember where the last key went.
    uint32_t lastKey = 0;
    uint32_t lastSlot = kColorTableSlots;
    for (size_t p = 0; p < pixels; ++p) {
        const uint32_t key = PixelKey(bits, image->bytesPerPixel, p);
        if (key == lastKey && lastSlot < kColorTableSlots) {
            ++counts[lastSlot];
            continue;
        }
        const uint32_t home = HomeSlot(key);
        uint32_t j = home;
        for (;;) {
            // A free slot is tested first: free slots hold their own number as color.
            if (counts[j] == 0) {
                slots[j].color = key;
                counts[j] = 1;
                ++distinct;
                break;
            }
            if (slots[j].color == key) {
                ++counts[j];
                break;
            }
            j = (j + 1) & 0xFF;
            if (j == home) return -1;  // all 256 slots hold other values
        }
        lastKey = key;
        lastSlot = j;
    }
    StoreCounts(counts, table);
    return distinct;
}

}  // namespace

int32_t LookupHashedColor(const ColorTable* table, uint32_t key) {
    if (table == nullptr || table->size != kColorTableSlots) return -1;
    const uint32_t home = HomeSlot(key);
    uint32_t j = home;
    do {
        const ColorSlot& slot = table->slots[j];
        if (slot.count == 0) return -1;
        if (slot.color == key) return static_cast<int32_t>(j);
        j = (j + 1) & 0xFF;
    } while (j != home);
    return -1;
}

int32_t CountPal8Colors(const ImageData* image, ColorTable* table) {
    if (image == nullptr || image->type != IMAGE_PAL8 || GetImageBits(image) == nullptr) return 0;
    if (!InitColorTable(table, kColorTableSlots)) return 0;
    const uint8_t* bits = GetImageBits(image);
    const size_t pixels = ImagePixelCount(image);
    uint64_t counts[kColorTableSlots] = {};
    for (size_t p = 0; p < pixels; ++p) ++counts[bits[p]];
    StoreCounts(counts, table);
    int32_t distinct = 0;
    for (int32_t v = 0; v < kColorTableSlots; ++v)
        if (counts[v] != 0) ++distinct;
    return distinct;
}

int32_t CountColors(const ImageData* image, ColorTable* table) {
    if (image == nullptr || GetImageBits(image) == nullptr) return 0;
    if (image->type == IMAGE_PAL8) return CountPal8Colors(image, table);
    if (image->type != IMAGE_PAL16 && image->type != IMAGE_RGB) return 0;
    if (!InitColorTable(table, kColorTableSlots)) return 0;
    const int32_t distinct = CountHashed(image, table);
    if (distinct < 0) {
        FreeColorTable(table);
        return 0;
    }
    if (distinct == 0) return 0;
    SortColorTable(table, 0, kColorTableSlots - 1);
    return distinct;
}
