// Results as every room gives them: 1 for success, or 0 with a 16-bit code
// stored through an out-parameter the caller may leave out.
#pragma once

#include <cstdint>

inline int Fail(int16_t* code, int16_t reason) {
    if (code != nullptr) *code = reason;
    return 0;
}
