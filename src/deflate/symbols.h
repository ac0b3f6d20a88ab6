// The parse's output, three bytes a symbol as zlib's sym_buf holds them: the
// distance (low byte, high byte; 0 for a literal), then the match length
// minus 3 or the literal byte. The one place that writes and reads them.
#pragma once

#include <cstddef>
#include <cstdint>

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
