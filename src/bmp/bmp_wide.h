// 64-bit pixels: blue, green, red and alpha, each a signed 16-bit
// fixed-point number with 1.0 at 8192, in linear light. Colours are clamped
// to 0..1 and encoded with the sRGB curve to 8 bits, as PNG viewers expect
// them; alpha is linear, and scaled.
#pragma once

#include <cstddef>
#include <cstdint>

// Turns `bytes` bytes of 64-bit pixels into quads whose fourth byte is the
// alpha; a last pixel cut short has zeros for the bytes it lacks.
void ExpandWide64(const uint8_t* in, size_t bytes, uint8_t* out);
