#include <cstring>
#include <limits>

#include "color_counter.h"
#include "color.h"

ColorCounter::ColorCounter(int bytesPerPixel) : bytesPerPixel_(bytesPerPixel) {
    // Free slots hold their own number as colour, as in a fresh table.
    for (int32_t j = 0; j < kColorTableSlots; ++j) colors_[j] = static_cast<uint32_t>(j);
}

// Finds or claims the slot of a key, counting one pixel of it; -1 when the
// key is new and all 256 slots hold other values.
int32_t ColorCounter::CountFirst(uint32_t key) {
    uint32_t h = (key * 2654435761u) >> (32 - kIndexBits);
    for (; indexSlotPlusOne_[h] != 0; h = (h + 1) & (kIndexSize - 1)) {
        if (indexKeys_[h] == key) {
            const int32_t j = indexSlotPlusOne_[h] - 1;
            ++counts_[0][j];
            return j;
        }
    }
    // A new key takes the first free slot from its home slot on. Free slots
    // hold their own number as colour, which never stops this walk: the key
    // is in no used slot.
    const uint32_t home = HashHomeSlot(key);
    uint32_t j = home;
    while (counts_[0][j] != 0) {
        j = (j + 1) & 0xFF;
        if (j == home) return -1;
    }
    colors_[j] = key;
    counts_[0][j] = 1;
    ++distinct_;
    indexKeys_[h] = key;
    indexSlotPlusOne_[h] = static_cast<uint16_t>(j + 1);
    return static_cast<int32_t>(j);
}

int32_t ColorCounter::Distinct() const {
    if (overflowed_) return kColorTableSlots + 1;
    if (bytesPerPixel_ != 1) return distinct_;
    int32_t distinct = 0;
    for (int32_t v = 0; v < kColorTableSlots; ++v)
        if (counts_[0][v] + counts_[1][v] + counts_[2][v] + counts_[3][v] != 0) ++distinct;
    return distinct;
}

int32_t ColorCounter::SlotOf(uint32_t key) const {
    if (bytesPerPixel_ == 1) {
        if (key >= static_cast<uint32_t>(kColorTableSlots)) return -1;
        const uint64_t count = counts_[0][key] + counts_[1][key] + counts_[2][key] + counts_[3][key];
        return count != 0 ? static_cast<int32_t>(key) : -1;
    }
    for (uint32_t h = (key * 2654435761u) >> (32 - kIndexBits); indexSlotPlusOne_[h] != 0;
         h = (h + 1) & (kIndexSize - 1))
        if (indexKeys_[h] == key) return indexSlotPlusOne_[h] - 1;
    return -1;
}

namespace {

// A run's pixel four times over, as its bytes lie in the row, read as one
// 64-bit word and (for 3- and 4-byte pixels) a second word of 4 or 8 bytes.
template <int kBytes>
struct RunPattern {
    static constexpr size_t kTail = 4 * kBytes - 8;  // bytes after the first word: 0, 4 or 8
    uint64_t head = 0;
    uint64_t tail = 0;

    void Set(uint32_t key) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        const uint64_t k = key;
        if constexpr (kBytes == 2) {
            head = k | k << 16 | k << 32 | k << 48;
        } else if constexpr (kBytes == 3) {
            head = k | k << 24 | k << 48;
            tail = (k >> 16 | k << 8) & 0xFFFFFFFFu;
        } else {
            head = tail = k | k << 32;
        }
#else
        uint8_t bytes[4 * kBytes];
        for (int copy = 0; copy < 4; ++copy)
            for (int b = 0; b < kBytes; ++b) bytes[copy * kBytes + b] = static_cast<uint8_t>(key >> (8 * b));
        std::memcpy(&head, bytes, sizeof head);
        if (kTail > 0) std::memcpy(&tail, bytes + 8, kTail);
#endif
    }
    bool Matches(const uint8_t* at) const {
        uint64_t first;
        std::memcpy(&first, at, sizeof first);
        if (first != head) return false;
        if constexpr (kTail == 0) {
            return true;
        } else {
            uint64_t second = 0;
            std::memcpy(&second, at + 8, kTail);
            return second == tail;
        }
    }
    // How many pixels from `i` on repeat the run, four at a time: long runs
    // (a screenshot's) cost a comparison per four pixels.
    size_t Repeats(const uint8_t* pixels, size_t i, size_t n) const {
        size_t more = 0;
        while (i + more + 4 <= n && Matches(pixels + kBytes * (i + more))) more += 4;
        return more;
    }
};

}  // namespace

// Neighbouring pixels usually repeat, so the rest of a run of equal keys is
// counted in a register and added to its slot once; a key's first pixel
// always starts a run, so slots are claimed in the same order as pixel by
// pixel. Runs go on from one call to the next.
template <int kBytes>
bool ColorCounter::CountHashed(const uint8_t* pixels, size_t n) {
    if (n == 0) return true;
    uint32_t runKey = runKey_;
    int32_t runSlot = runSlot_;
    size_t i = 0;
    if (runSlot < 0) {
        runKey = LoadPixelKey<kBytes>(pixels);
        runSlot = CountFirst(runKey);  // the table is empty: there is room
        i = 1;
    }
    // Built when a run reaches its fourth pixel: the runs of a dithered
    // picture are shorter.
    RunPattern<kBytes> pattern;
    uint64_t pending = 0;  // pixels of the current run not added yet
    for (; i < n; ++i) {
        const uint32_t key = LoadPixelKey<kBytes>(pixels + kBytes * i);
        if (key != runKey) {
            counts_[0][runSlot] += pending;
            pending = 0;
            runSlot = CountFirst(key);
            if (runSlot < 0) {
                overflowed_ = true;
                return false;
            }
            runKey = key;
            continue;
        }
        ++pending;
        // A run is looked ahead in once, at its fourth pixel (the fourth
        // in this call): the look stops where four pixels are not all the
        // run's, so the run ends within them.
        if (pending != 3) continue;
        pattern.Set(runKey);
        const size_t more = pattern.Repeats(pixels, i + 1, n);
        pending += more;
        i += more;
    }
    counts_[0][runSlot] += pending;
    runKey_ = runKey;
    runSlot_ = runSlot;
    return true;
}

bool ColorCounter::Count(const uint8_t* pixels, size_t n) {
    if (overflowed_) return false;
    if (bytesPerPixel_ == 2) return CountHashed<2>(pixels, n);
    if (bytesPerPixel_ == 3) return CountHashed<3>(pixels, n);
    if (bytesPerPixel_ == kQuadBytes) return CountHashed<kQuadBytes>(pixels, n);
    size_t p = 0;
    for (; p + 4 <= n; p += 4) {
        ++counts_[0][pixels[p]];
        ++counts_[1][pixels[p + 1]];
        ++counts_[2][pixels[p + 2]];
        ++counts_[3][pixels[p + 3]];
    }
    for (; p < n; ++p) ++counts_[0][pixels[p]];
    return true;
}

bool ColorCounter::CountZeros(uint64_t n) {
    if (overflowed_) return false;
    if (n == 0) return true;
    if (bytesPerPixel_ == 1) {
        counts_[0][0] += n;
        return true;
    }
    if (runSlot_ < 0 || runKey_ != 0) {
        const int32_t slot = CountFirst(0);
        if (slot < 0) {
            overflowed_ = true;
            return false;
        }
        runKey_ = 0;
        runSlot_ = slot;
        --n;
    }
    counts_[0][runSlot_] += n;
    return true;
}

// Runs again: a pixel like the one before it takes the same index.
template <int kBytes>
bool ColorCounter::MapHashed(const uint8_t* pixels, size_t n, const uint16_t* newIndex, uint8_t* out) const {
    if (n == 0) return true;
    uint32_t runKey = LoadPixelKey<kBytes>(pixels);
    int32_t slot = SlotOf(runKey);
    if (slot < 0 || newIndex[slot] == kNotCounted) return false;
    uint8_t runIndex = static_cast<uint8_t>(newIndex[slot]);
    RunPattern<kBytes> pattern;
    size_t runLength = 1;
    out[0] = runIndex;
    for (size_t i = 1; i < n; ++i) {
        const uint32_t key = LoadPixelKey<kBytes>(pixels + kBytes * i);
        if (key != runKey) {
            slot = SlotOf(key);
            if (slot < 0 || newIndex[slot] == kNotCounted) return false;
            runKey = key;
            runIndex = static_cast<uint8_t>(newIndex[slot]);
            runLength = 1;
            out[i] = runIndex;
            continue;
        }
        out[i] = runIndex;
        // Looked ahead in once, at the run's fourth pixel, as when counting.
        if (++runLength != 4) continue;
        pattern.Set(runKey);
        const size_t more = pattern.Repeats(pixels, i + 1, n);
        if (more > 0) {
            std::memset(out + i + 1, runIndex, more);
            i += more;
        }
    }
    return true;
}

bool ColorCounter::MapPixels(const uint8_t* pixels, size_t n, const uint16_t* newIndex, uint8_t* out) const {
    if (bytesPerPixel_ == 2) return MapHashed<2>(pixels, n, newIndex, out);
    if (bytesPerPixel_ == 3) return MapHashed<3>(pixels, n, newIndex, out);
    if (bytesPerPixel_ == kQuadBytes) return MapHashed<kQuadBytes>(pixels, n, newIndex, out);
    // 8-bit values are their own slots.
    unsigned uncounted = 0;
    for (size_t p = 0; p < n; ++p) {
        const uint16_t index = newIndex[pixels[p]];
        uncounted |= index;
        out[p] = static_cast<uint8_t>(index);
    }
    return (uncounted & kNotCounted) == 0;
}

int ColorCounter::FillTable(ColorTable* table) const {
    if (overflowed_ || !InitColorTable(table, kColorTableSlots)) return 0;
    // Counting happens in 64 bits and is stored saturated: a picture of more
    // than 2^32 pixels must not wrap a count to 0, which would mark a used
    // slot free.
    constexpr uint64_t kMax = std::numeric_limits<uint32_t>::max();
    for (int32_t j = 0; j < kColorTableSlots; ++j) {
        const uint64_t count = counts_[0][j] + counts_[1][j] + counts_[2][j] + counts_[3][j];
        table->slots[j].count = static_cast<uint32_t>(count < kMax ? count : kMax);
        table->slots[j].color = colors_[j];
    }
    return 1;
}
