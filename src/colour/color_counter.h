// Counting a picture's pixel values as its rows come, in picture order (top
// row first, left to right), so that a picture never has to be held whole
// to be counted. The table it fills is the one a count of the whole buffer
// gives: slots are claimed in the order values are first met.
#pragma once

#include <cstddef>
#include <cstdint>

#include "color.h"

class ColorCounter {
public:
    // Pixels of 1 byte are counted by direct indexing (slot v for value v);
    // pixels of 2, 3 (blue, green, red) or 4 bytes are hashed into the 256
    // slots, a triple as the quad whose fourth byte is 0. Triples are read
    // four bytes at a time: one byte after the last must be readable.
    explicit ColorCounter(int bytesPerPixel);

    // Counts the next `n` pixels. False, and nothing more is counted, once a
    // 257th value has been met.
    bool Count(const uint8_t* pixels, size_t n);

    // Counts `n` pixels of value 0 without reading them.
    bool CountZeros(uint64_t n);

    // Values met so far; more than 256 when counting gave up.
    int32_t Distinct() const;

    // Writes the new index of each of `n` pixels to out[i]: newIndex[slot]
    // for the slot its value was counted in. False when a value was never
    // counted, or its slot has no new index (kNotCounted): the pixels are
    // not those counted. `out` may be the pixels' own buffer, at or before
    // their bytes: each pixel is read before anything is written over it.
    bool MapPixels(const uint8_t* pixels, size_t n, const uint16_t* newIndex, uint8_t* out) const;

    // Fills a fresh table with the counts (saturated to 32 bits), unsorted.
    // 0 for a failed allocation or a count that gave up.
    [[nodiscard]] int FillTable(ColorTable* table) const;

private:
    // The slot a value was counted in, or -1 for a value never met.
    int32_t SlotOf(uint32_t key) const;
    int32_t CountFirst(uint32_t key);
    template <int kBytes>
    bool MapHashed(const uint8_t* pixels, size_t n, const uint16_t* newIndex, uint8_t* out) const;
    template <int kBytes>
    bool CountHashed(const uint8_t* pixels, size_t n);

    static constexpr int kIndexBits = 10;
    static constexpr uint32_t kIndexSize = 1u << kIndexBits;

    int bytesPerPixel_;
    bool overflowed_ = false;
    int32_t distinct_ = 0;
    // Direct counts take turns between four tables, so that a run of one
    // value does not wait on its own count from one pixel to the next.
    uint64_t counts_[4][kColorTableSlots] = {};
    uint32_t colors_[kColorTableSlots];
    // Hashed runs: the value of the pixels last counted and its slot, or no
    // run yet (runSlot_ < 0).
    uint32_t runKey_ = 0;
    int32_t runSlot_ = -1;
    // Keys already counted are found through this index, four times larger
    // than the table and hashed differently: a nearly full table of 256 slots
    // would make every search walk long probe chains. Only a key met for the
    // first time probes the slots, to claim one where home slot and linear
    // probing put it.
    uint32_t indexKeys_[kIndexSize];
    uint16_t indexSlotPlusOne_[kIndexSize] = {};  // 0: no key here
};
