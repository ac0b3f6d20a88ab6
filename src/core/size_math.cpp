/*
 * Refuses a size before it can overflow. ByteCount passes its factors to BlockSize, which chains
 * CheckedMul twice, and the result is written only on success.
 */
#include "size_math.h"

#include <limits>

bool CheckedMul(int64_t a, int64_t b, int64_t* product) {
    if (a < 0 || b < 0) return false;
    // Dividing the limit tests for overflow without causing it. A zero a is let through first,
    // since it cannot be a divisor and its product is 0.
    if (a != 0 && b > std::numeric_limits<int64_t>::max() / a) return false;
    *product = a * b;
    return true;
}

bool BlockSize(int64_t width, int64_t height, int64_t bytesPerItem, size_t* size) {
    int64_t items = 0;
    int64_t bytes = 0;
    if (!CheckedMul(width, height, &items) || !CheckedMul(items, bytesPerItem, &bytes))
        return false;
    // Object sizes must stay below PTRDIFF_MAX for pointer arithmetic to be valid.
    if (static_cast<uint64_t>(bytes) >
        static_cast<uint64_t>(std::numeric_limits<ptrdiff_t>::max()))
        return false;
    *size = static_cast<size_t>(bytes);
    return true;
}

bool ByteCount(size_t count, size_t bytesEach, size_t* size) {
    constexpr size_t kLargest = static_cast<size_t>(std::numeric_limits<int64_t>::max());
    if (count > kLargest || bytesEach > kLargest) return false;
    return BlockSize(static_cast<int64_t>(count), static_cast<int64_t>(bytesEach), 1, size);
}
