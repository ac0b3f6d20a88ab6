// Direct-colour pixels whose channels lie in bit masks: each channel a run of
// bits within a little-endian pixel, scaled to 8 bits as v * 255 / max
// rounded to nearest, as browsers and the references of the public test
// suites scale them (5-bit 3 is 25). A channel whose mask is 0 is absent
// and reads as 0. 16-bit bitmaps without masks of their own hold 5-5-5
// colours, and are read through these default masks. The alpha channel goes
// to the quad's fourth byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

struct ColourMasks {
    uint32_t red = 0;
    uint32_t green = 0;
    uint32_t blue = 0;
    uint32_t alpha = 0;  // 0: no alpha channel
};

// Bits 14-10 red, 9-5 green, 4-0 blue; the top bit unused.
constexpr ColourMasks kMasks555 = {0x7C00, 0x03E0, 0x001F, 0};

// `v` of a channel whose largest value is `max`, as 8 bits.
constexpr uint8_t ScaleChannel(uint32_t v, uint32_t max) {
    return static_cast<uint8_t>((uint64_t{v} * 255 + max / 2) / max);
}

// One channel's mask and its values scaled to 8 bits.
class MaskedChannel {
public:
    // A mask of contiguous bits; 0 gives a channel that is always 0.
    void Set(uint32_t mask);
    uint8_t From(uint32_t pixel) const {
        const uint32_t v = (pixel & mask_) >> shift_;
        return v < kTableSize ? scaled_[v] : ScaleChannel(v, max_);
    }

private:
    static constexpr uint32_t kTableSize = 4096;  // channels of up to 12 bits by table
    uint32_t mask_ = 0;
    int shift_ = 0;
    uint32_t max_ = 1;
    uint8_t scaled_[kTableSize] = {};
};

class MaskedPixels {
public:
    // For pixels of `bitCount` bits (16 or 32). Every 16-bit value's quad is
    // looked up in a table of 256 KiB, made here when there is memory for it.
    void Set(const ColourMasks& masks, int bitCount);
    // Turns `bytes` bytes of 16-bit pixels into quads whose fourth byte is
    // the alpha (0 without an alpha mask). A last pixel cut in half keeps
    // the byte it has.
    void Expand16(const uint8_t* in, size_t bytes, uint8_t* out) const;
    // The same for 32-bit pixels; a last pixel cut short has zeros for the
    // bytes it lacks.
    void Expand32(const uint8_t* in, size_t bytes, uint8_t* out) const;

private:
    void Quad(uint32_t pixel, uint8_t* out) const;

    MaskedChannel red_;
    MaskedChannel green_;
    MaskedChannel blue_;
    MaskedChannel alpha_;
    std::unique_ptr<uint8_t[]> quads16_;  // 65536 quads, or none
};
