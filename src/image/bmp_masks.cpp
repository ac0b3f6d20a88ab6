/*
 * Turns pixels whose colours are packed in bit masks into quads of 8-bit channels: Set prepares a
 * shift and a scaling table for each mask, which the Expand methods then rely on for every pixel.
 */
#include "bmp_masks.h"

#include "image.h"

void MaskedChannel::Set(uint32_t mask) {
    mask_ = mask;
    shift_ = 0;
    max_ = 1;
    // Without this return the search for the lowest set bit would never find one.
    if (mask == 0) return;  // scaled_ stays all zeros
    while ((mask >> shift_ & 1) == 0) ++shift_;
    max_ = mask >> shift_;
    // For mask 0x7C00 the shift is 10 and the maximum 31, so 31 becomes 255 and 16 becomes 131.
    for (uint32_t v = 0; v < kTableSize && v <= max_; ++v) scaled_[v] = static_cast<uint8_t>(uint64_t{v} * 255 / max_);
}

void MaskedPixels::Set(const ColourMasks& masks) {
    red_.Set(masks.red);
    green_.Set(masks.green);
    blue_.Set(masks.blue);
}

void MaskedPixels::Expand16(const uint8_t* in, size_t bytes, uint8_t* out) const {
    const size_t pixels = (bytes + 1) / 2;
    for (size_t x = 0; x < pixels; ++x) {
        // An odd last byte is the low half of a pixel whose high half counts as zero: 5 bytes give
        // 3 pixels.
        const uint32_t v = in[2 * x] | (2 * x + 1 < bytes ? in[2 * x + 1] << 8 : 0);
        out[kQuadBytes * x + kQuadBlue] = blue_.From(v);
        out[kQuadBytes * x + kQuadGreen] = green_.From(v);
        out[kQuadBytes * x + kQuadRed] = red_.From(v);
        out[kQuadBytes * x + kQuadFourth] = 0;
    }
}

void MaskedPixels::Expand32(const uint8_t* in, size_t bytes, uint8_t* out) const {
    const size_t pixels = (bytes + 3) / 4;
    for (size_t x = 0; x < pixels; ++x) {
        uint32_t v = 0;
        // A pixel cut short takes the slower path, which reads no byte past the input.
        if (4 * x + 4 <= bytes)
            v = static_cast<uint32_t>(in[4 * x]) | static_cast<uint32_t>(in[4 * x + 1]) << 8 |
                static_cast<uint32_t>(in[4 * x + 2]) << 16 | static_cast<uint32_t>(in[4 * x + 3]) << 24;
        else
            for (size_t b = 0; 4 * x + b < bytes; ++b) v |= static_cast<uint32_t>(in[4 * x + b]) << (8 * b);
        out[kQuadBytes * x + kQuadBlue] = blue_.From(v);
        out[kQuadBytes * x + kQuadGreen] = green_.From(v);
        out[kQuadBytes * x + kQuadRed] = red_.From(v);
        out[kQuadBytes * x + kQuadFourth] = 0;
    }
}
