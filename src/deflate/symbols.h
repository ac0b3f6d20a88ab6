// The parse's output, three bytes a symbol as zlib's sym_buf holds them: the
// distance (low byte, high byte; 0 for a literal), then the match length
// minus 3 or the literal byte. The one place that writes and reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zlib_settings.h"

constexpr size_t kSymbolBytes = 3;

struct Symbol {
    unsigned distance;         // 0: a literal
    unsigned lengthOrLiteral;  // the match length - 3, or the literal byte
    bool IsMatch() const { return distance != 0; }
    // The bytes of the stream the symbol stands for.
    size_t Span() const { return distance == 0 ? 1 : size_t{lengthOrLiteral} + kMinMatch; }
};

inline void PutSymbol(uint8_t* at, unsigned distance, unsigned lengthOrLiteral) {
    at[0] = static_cast<uint8_t>(distance);
    at[1] = static_cast<uint8_t>(distance >> 8);
    at[2] = static_cast<uint8_t>(lengthOrLiteral);
}

inline Symbol GetSymbol(const uint8_t* at) { return Symbol{at[0] | unsigned{at[1]} << 8, at[2]}; }

// The bytes of the stream the `count` symbols stored from `at` stand for,
// added up without a branch on each symbol's kind, which no processor can
// foresee in a photograph's stream.
inline size_t SpanOfSymbols(const uint8_t* at, size_t count) {
    size_t total = count;
    for (size_t n = 0; n < count; ++n, at += kSymbolBytes) {
        uint16_t distance;
        std::memcpy(&distance, at, sizeof distance);  // zero whatever the byte order
        const unsigned isMatch = distance != 0;
        total += (at[2] + kMinMatch - 1u) & (0u - isMatch);
    }
    return total;
}
