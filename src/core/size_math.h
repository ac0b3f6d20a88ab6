// Checked size arithmetic for everything derived from untrusted header fields.
// Every buffer size computed from a bitmap's width, height, bit count or colour
// count goes through these helpers, so no product of file fields can wrap.
#pragma once

#include <cstddef>
#include <cstdint>

// a * b for non-negative factors; false when either is negative or the
// product does not fit in a signed 64-bit value.
[[nodiscard]] bool CheckedMul(int64_t a, int64_t b, int64_t* product);

// width * height * bytesPerItem as an allocation size. False for a negative
// factor or a size the address space cannot hold.
[[nodiscard]] bool BlockSize(int64_t width, int64_t height, int64_t bytesPerItem,
                             size_t* size);

// count * bytesEach as an allocation size, for sizes already in memory's
// own type: false where BlockSize would be.
[[nodiscard]] bool ByteCount(size_t count, size_t bytesEach, size_t* size);
