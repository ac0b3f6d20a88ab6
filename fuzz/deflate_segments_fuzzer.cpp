// The parallel compressor against zlib alone, with segments of any size
// (not only the powers of two the program uses), on streams of up to 96 KiB:
// a far head or a parse's stop then falls at a join now and then, and the
// stitcher's paths for them run; short streams keep each run cheap.
#include "deflate_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExpectParallelDeflateMatchesZlib(data, size, 96 * 1024, true);
    return 0;
}
