// The parallel compressor against zlib on bytes a fuzzer chose.
#pragma once

#include <cstddef>
#include <cstdint>

// The first bytes of `data` choose the row length, the strategy, the
// threads, the segment size and how the rest is repeated into a stream of
// up to `longest` bytes; aborts unless both compressors write the same
// stream. Does nothing when the linked zlib is not the version reproduced.
void ExpectParallelDeflateMatchesZlib(const uint8_t* data, size_t size, size_t longest);
