/*
 * Expands 64-bit pixels by table lookup; both tables are filled once, on first use, so no pixel
 * costs a pow call.
 */
#include "bmp_wide.h"

#include <cmath>

#include "image.h"

namespace {

constexpr int kOne = 8192;

struct WideTables {
    // One entry more than kOne, since a channel of exactly 1.0 gives index 8192.
    uint8_t colour[kOne + 1];  // linear 0..1 to sRGB-encoded bytes
    uint8_t alpha[kOne + 1];
    WideTables() {
        for (int v = 0; v <= kOne; ++v) {
            const double linear = static_cast<double>(v) / kOne;
            const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
            colour[v] = static_cast<uint8_t>(std::lround(255 * encoded));
            // Half intensity, 4096, gives 128 here but 188 in colour.
            alpha[v] = static_cast<uint8_t>(std::lround(255 * linear));
        }
    }
};

const WideTables& Tables() {
    static const WideTables tables;
    return tables;
}

// A channel's table index: values below 0 and above 1.0 are clamped.
inline int Clamped(const uint8_t* channel) {
    // The cast restores the sign: bytes FF FF are -1 and clamp to 0, where 65535 would clamp to
    // 1.0.
    const int v = static_cast<int16_t>(channel[0] | channel[1] << 8);
    return v < 0 ? 0 : v > kOne ? kOne : v;
}

}  // namespace

void ExpandWide64(const uint8_t* in, size_t bytes, uint8_t* out) {
    const WideTables& tables = Tables();
    uint8_t last[8] = {};
    for (size_t x = 0; x * 8 < bytes; ++x, out += kQuadBytes) {
        const uint8_t* pixel = in + 8 * x;
        // Of 13 bytes, the second pixel gets 5, copied into the zeroed block: its alpha is 0, and
        // a whole quad is still written.
        if (8 * x + 8 > bytes) {
            for (size_t b = 0; 8 * x + b < bytes; ++b) last[b] = pixel[b];
            pixel = last;
        }
        out[kQuadBlue] = tables.colour[Clamped(pixel)];
        out[kQuadGreen] = tables.colour[Clamped(pixel + 2)];
        out[kQuadRed] = tables.colour[Clamped(pixel + 4)];
        out[kQuadFourth] = tables.alpha[Clamped(pixel + 6)];
    }
}
