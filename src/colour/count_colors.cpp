#include <cstring>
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

// Where each counted key lives. The 256 slots are the table the palette
// order is built from, so keys must land exactly where home slot and linear
// probing put them; but a nearly full table of 256 slots makes every search
// walk long probe chains. Keys already counted are therefore found through
// this second index, four times larger and hashed differently; only a key
// seen for the first time probes the slots, to claim one.
class SlotIndex {
public:
    // The slot of `key`, counting one pixel of it; -1 when the key is new and
    // finds no free slot (all 256 hold other values).
    int32_t CountOne(uint32_t key, ColorSlot* slots, uint64_t* counts, int32_t* distinct) {
        uint32_t h = (key * 2654435761u) >> (32 - kBits);
        for (; slotPlusOne_[h] != 0; h = (h + 1) & (kSize - 1)) {
            if (keys_[h] == key) {
                const int32_t j = slotPlusOne_[h] - 1;
                ++counts[j];
                return j;
            }
        }
        const int32_t j = Claim(key, slots, counts);
        if (j < 0) return -1;
        ++*distinct;
        keys_[h] = key;
        slotPlusOne_[h] = static_cast<uint16_t>(j + 1);
        return j;
    }

private:
    static constexpr int kBits = 10;
    static constexpr uint32_t kSize = 1u << kBits;

    // A new key takes the first free slot from its home slot on. Free slots
    // hold their own number as colour, which never stops this walk: the key
    // is in no used slot.
    static int32_t Claim(uint32_t key, ColorSlot* slots, uint64_t* counts) {
        const uint32_t home = HashHomeSlot(key);
        uint32_t j = home;
        do {
            if (counts[j] == 0) {
                slots[j].color = key;
                counts[j] = 1;
                return static_cast<int32_t>(j);
            }
            j = (j + 1) & 0xFF;
        } while (j != home);
        return -1;
    }

    uint32_t keys_[kSize];
    uint16_t slotPlusOne_[kSize] = {};  // 0: no key here
};

// The pixels a picture's counting reads: those the reader filled. The others
// are zero keys, counted as one run each without touching their memory.
struct FilledRange {
    size_t pixels;  // all pixels of the picture
    size_t begin;   // [begin, end) were filled; an empty range lies at the end
    size_t end;
};

FilledRange FilledRangeOf(const ImageData* image) {
    FilledRange range{ImagePixelCount(image), 0, 0};
    GetFilledRange(image, &range.begin, &range.end);
    return range;
}

// Counts the keys of the pixels in `range`, kBytes bytes each, in buffer
// order. Returns the number of distinct keys, or -1 at the first key that
// finds no free slot, with the pixel's number in *stoppedAt.
//
// Neighbouring pixels usually repeat, so the rest of a run of equal keys is
// counted in a register and added to its slot once; a key's first pixel
// always starts a run, so slots are claimed in the same order as pixel by
// pixel. The zeros before and after the filled pixels are such runs. With
// kMark, byte p of `marks` (the pixel buffer itself) receives filled pixel
// p's slot number as soon as the pixel has been read: byte p lies at or
// before the pixel's own bytes.
template <int kBytes, bool kMark>
int32_t CountRuns(const uint8_t* bits, uint8_t* marks, const FilledRange& range, ColorSlot* slots,
                  uint64_t* counts, size_t* stoppedAt) {
    int32_t distinct = 0;
    if (range.pixels == 0) return 0;
    SlotIndex index;
    // The first run: the zeros in front of the filled pixels, or the first
    // filled pixel. Either way the table is free and has room.
    size_t p = range.begin;
    uint32_t runKey = 0;
    if (p == 0) {
        runKey = LoadPixelKey<kBytes>(bits);
        ++p;
    }
    int32_t runSlot = index.CountOne(runKey, slots, counts, &distinct);
    size_t runRest = 1;  // the first pixel of the run that is not counted yet
    if (kMark && range.begin == 0) marks[0] = static_cast<uint8_t>(runSlot);
    // A local bound: the marks, written through a byte pointer, could
    // otherwise alias `range` and force a reload on every pixel.
    const size_t end = range.end;
    for (; p < end; ++p) {
        const uint32_t key = LoadPixelKey<kBytes>(bits + kBytes * p);
        if (key != runKey) {
            counts[runSlot] += p - runRest;
            runSlot = index.CountOne(key, slots, counts, &distinct);
            if (runSlot < 0) {
                *stoppedAt = p;
                return -1;
            }
            runKey = key;
            runRest = p + 1;
        }
        if (kMark) marks[p] = static_cast<uint8_t>(runSlot);
    }
    if (range.end < range.pixels && runKey != 0) {
        counts[runSlot] += range.end - runRest;
        runSlot = index.CountOne(0, slots, counts, &distinct);
        if (runSlot < 0) {
            *stoppedAt = range.end;
            return -1;
        }
        runRest = range.end + 1;
    }
    counts[runSlot] += range.pixels - runRest;
    return distinct;
}

// Undoes the marks of the filled pixels before `stoppedAt`: each slot number
// becomes its key again. Backwards, so that every mark is read before a key
// is written over it (the key of pixel i covers only marks of pixels after
// i). Marks that fell among the bytes of the zeros in front go back to zero.
template <int kBytes>
void RestoreKeys(uint8_t* bits, const FilledRange& range, size_t stoppedAt, const ColorSlot* slots) {
    uint8_t* const marks = bits + range.begin;
    uint8_t* const pixels = bits + kBytes * range.begin;
    for (size_t i = stoppedAt > range.begin ? stoppedAt - range.begin : 0; i-- > 0;) {
        const uint32_t key = slots[marks[i]].color;
        uint8_t* pixel = pixels + kBytes * i;
        for (int b = 0; b < kBytes; ++b) pixel[b] = static_cast<uint8_t>(key >> (8 * b));
    }
    const size_t zeroBytesEnd = kBytes * range.begin;
    if (range.begin < stoppedAt && range.begin < zeroBytesEnd)
        std::memset(bits + range.begin, 0, (stoppedAt < zeroBytesEnd ? stoppedAt : zeroBytesEnd) - range.begin);
}

template <int kBytes, bool kMark>
int32_t CountHashedAs(const uint8_t* bits, uint8_t* marks, const FilledRange& range, ColorTable* table) {
    uint64_t counts[kColorTableSlots] = {};
    size_t stoppedAt = 0;
    const int32_t distinct =
        CountRuns<kBytes, kMark>(bits, marks, range, table->slots.get(), counts, &stoppedAt);
    if (distinct < 0 && kMark) RestoreKeys<kBytes>(marks, range, stoppedAt, table->slots.get());
    if (distinct > 0) StoreCounts(counts, table);
    return distinct;
}

// Counts a 16-bit or true-colour picture into a fresh table and sorts it.
// 0 for a picture without pixels or with more than 256 values. `marks` is
// the picture's own buffer when marking, nullptr otherwise.
template <bool kMark>
int32_t CountHashedColors(const ImageData* image, uint8_t* marks, ColorTable* table) {
    if (image->type != IMAGE_PAL16 && image->type != IMAGE_RGB) return 0;
    if (!InitColorTable(table, kColorTableSlots)) return 0;
    const uint8_t* bits = GetImageBits(image);
    const FilledRange range = FilledRangeOf(image);
    const int32_t distinct = image->bytesPerPixel == 2
                                 ? CountHashedAs<2, kMark>(bits, marks, range, table)
                                 : CountHashedAs<kQuadBytes, kMark>(bits, marks, range, table);
    if (distinct < 0) {
        FreeColorTable(table);
        return 0;
    }
    if (distinct == 0) return 0;
    SortColorTable(table, 0, kColorTableSlots - 1);
    return distinct;
}

}  // namespace

int32_t CountPal8Colors(const ImageData* image, ColorTable* table) {
    if (image == nullptr || image->type != IMAGE_PAL8 || GetImageBits(image) == nullptr) return 0;
    if (!InitColorTable(table, kColorTableSlots)) return 0;
    const uint8_t* bits = GetImageBits(image);
    const FilledRange range = FilledRangeOf(image);
    // Four tables take turns, so that a run of one value does not wait on
    // its own count from one pixel to the next.
    uint64_t part[4][kColorTableSlots] = {};
    part[0][0] = range.pixels - (range.end - range.begin);  // the zeros never filled
    size_t p = range.begin;
    const size_t end = range.end;  // the counts could alias `range`
    for (; p + 4 <= end; p += 4) {
        ++part[0][bits[p]];
        ++part[1][bits[p + 1]];
        ++part[2][bits[p + 2]];
        ++part[3][bits[p + 3]];
    }
    for (; p < end; ++p) ++part[0][bits[p]];
    uint64_t counts[kColorTableSlots];
    for (int32_t v = 0; v < kColorTableSlots; ++v)
        counts[v] = part[0][v] + part[1][v] + part[2][v] + part[3][v];
    StoreCounts(counts, table);
    int32_t distinct = 0;
    for (int32_t v = 0; v < kColorTableSlots; ++v)
        if (counts[v] != 0) ++distinct;
    return distinct;
}

int32_t CountColors(const ImageData* image, ColorTable* table) {
    if (image == nullptr || GetImageBits(image) == nullptr) return 0;
    if (image->type == IMAGE_PAL8) return CountPal8Colors(image, table);
    return CountHashedColors<false>(image, nullptr, table);
}

int32_t CountAndMarkColors(ImageData* image, ColorTable* table) {
    if (image == nullptr || GetImageBits(image) == nullptr) return 0;
    return CountHashedColors<true>(image, GetImageBits(image), table);
}
