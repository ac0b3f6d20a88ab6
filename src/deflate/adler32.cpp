/*
 * Keeps two running sums modulo 65521 and packs them into one word; passing an earlier result as
 * adler continues it, and a new checksum starts from 1.
 */
#include "adler32.h"

uint32_t Adler32(const uint8_t* data, size_t length, uint32_t adler) {
    constexpr uint32_t kBase = 65521;
    constexpr size_t kRun = 5552;  // the longest run whose sums fit 32 bits
    uint32_t a = adler & 0xffff;
    uint32_t b = adler >> 16;
    while (length > 0) {
        const size_t n = length < kRun ? length : kRun;
        for (size_t i = 0; i < n; ++i) {
            a += data[i];
            b += a;
        }
        a %= kBase;
        b %= kBase;
        data += n;
        length -= n;
    }
    return (b << 16) | a;
}
