/*
 * Turns 16- and 32-bit masked pixels into four-byte quads. Set prepares each channel's shift,
 * maximum and scaled values, and must run before either Expand call. For 16-bit pixels it also
 * tabulates whole quads, which Expand16 copies; without that table, and for 32-bit pixels, Quad
 * builds each one from the four channels.
 */
#include "bmp_masks.h"

#include <cstring>
#include <new>

#include "image.h"

void MaskedChannel::Set(uint32_t mask) {
    mask_ = mask;
    shift_ = 0;
    max_ = 1;
    std::memset(scaled_, 0, sizeof scaled_);
    // Leaves before the loop below, which would find no set bit to stop at.
    if (mask == 0) return;  // an absent channel: always 0
    while ((mask >> shift_ & 1) == 0) ++shift_;
    // With the low zeros gone, the mask is the channel's largest value: 0x7C00 >> 10 is 31.
    max_ = mask >> shift_;
    for (uint32_t v = 0; v < kTableSize && v <= max_; ++v) scaled_[v] = ScaleChannel(v, max_);
}

void MaskedPixels::Set(const ColourMasks& masks, int bitCount) {
    red_.Set(masks.red);
    green_.Set(masks.green);
    blue_.Set(masks.blue);
    alpha_.Set(masks.alpha);
    // Frees a table built from earlier masks, which Expand16 would otherwise still use.
    quads16_.reset();
    if (bitCount != 16) return;
    quads16_.reset(new (std::nothrow) uint8_t[65536 * kQuadBytes]);
    if (quads16_ == nullptr) return;  // channel by channel then
    for (uint32_t v = 0; v < 65536; ++v) Quad(v, &quads16_[v * kQuadBytes]);
}

void MaskedPixels::Quad(uint32_t pixel, uint8_t* out) const {
    out[kQuadBlue] = blue_.From(pixel);
    out[kQuadGreen] = green_.From(pixel);
    out[kQuadRed] = red_.From(pixel);
    out[kQuadFourth] = alpha_.From(pixel);
}

void MaskedPixels::Expand16(const uint8_t* in, size_t bytes, uint8_t* out) const {
    const size_t whole = bytes / 2;
    if (quads16_ != nullptr) {
        for (size_t x = 0; x < whole; ++x)
            std::memcpy(out + kQuadBytes * x, &quads16_[(in[2 * x] | in[2 * x + 1] << 8) * kQuadBytes], kQuadBytes);
    } else {
        for (size_t x = 0; x < whole; ++x) Quad(in[2 * x] | in[2 * x + 1] << 8, out + kQuadBytes * x);
    }
    // The odd byte is the pixel's low one; its high bits read as 0.
    if (bytes % 2 != 0) Quad(in[bytes - 1], out + kQuadBytes * whole);
}

void MaskedPixels::Expand32(const uint8_t* in, size_t bytes, uint8_t* out) const {
    // Rounds up, so 7 bytes give 2 pixels and `out` needs 8 bytes.
    const size_t pixels = (bytes + 3) / 4;
    for (size_t x = 0; x < pixels; ++x) {
        uint32_t v = 0;
        if (4 * x + 4 <= bytes)
            v = static_cast<uint32_t>(in[4 * x]) | static_cast<uint32_t>(in[4 * x + 1]) << 8 |
                static_cast<uint32_t>(in[4 * x + 2]) << 16 | static_cast<uint32_t>(in[4 * x + 3]) << 24;
        else
            for (size_t b = 0; 4 * x + b < bytes; ++b) v |= static_cast<uint32_t>(in[4 * x + b]) << (8 * b);
        Quad(v, out + kQuadBytes * x);
    }
}
