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

// Adds `run` pixels of `key`: open addressing with linear probing over the
// 256 slots. False when the key finds no free slot (all hold other values).
inline bool AddRun(uint32_t key, uint64_t run, ColorSlot* slots, uint64_t* counts,
                   int32_t* distinct) {
    const uint32_t home = HashHomeSlot(key);
    uint32_t j = home;
    for (;;) {
        // A free slot is tested first: free slots hold their own number as color.
        if (counts[j] == 0) {
            slots[j].color = key;
            counts[j] = run;
            ++*distinct;
            return true;
        }
        if (slots[j].color == key) {
            counts[j] += run;
            return true;
        }
        j = (j + 1) & 0xFF;
        if (j == home) return false;
    }
}

// Returns the number of distinct keys, or -1 as soon as one finds no free
// slot. Neighbouring pixels usually repeat, so a run of equal keys is
// counted in a register and added to its slot once: a key's first pixel
// always starts a run, so slots are claimed in the same order as pixel by
// pixel.
template <int kBytes>
int32_t CountHashedAs(const uint8_t* bits, size_t pixels, ColorSlot* slots, uint64_t* counts) {
    int32_t distinct = 0;
    if (pixels == 0) return 0;
    uint32_t runKey = LoadPixelKey<kBytes>(bits);
    size_t runStart = 0;
    for (size_t p = 1; p < pixels; ++p) {
        const uint32_t key = LoadPixelKey<kBytes>(bits + kBytes * p);
        if (key == runKey) continue;
        if (!AddRun(runKey, p - runStart, slots, counts, &distinct)) return -1;
        runKey = key;
        runStart = p;
    }
    if (!AddRun(runKey, pixels - runStart, slots, counts, &distinct)) return -1;
    return distinct;
}

int32_t CountHashed(const ImageData* image, ColorTable* table) {
    uint64_t counts[kColorTableSlots] = {};
    const uint8_t* bits = GetImageBits(image);
    const size_t pixels = ImagePixelCount(image);
    const int32_t distinct =
        image->bytesPerPixel == 2
            ? CountHashedAs<2>(bits, pixels, table->slots.get(), counts)
            : CountHashedAs<kQuadBytes>(bits, pixels, table->slots.get(), counts);
    if (distinct > 0) StoreCounts(counts, table);
    return distinct;
}

}  // namespace

int32_t LookupHashedColor(const ColorTable* table, uint32_t key) {
    if (table == nullptr || table->size != kColorTableSlots) return -1;
    return FindHashedSlot(table->slots.get(), key);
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
