// The parallel compressor against zlib alone, on streams of up to 384 KiB
// cooked from the input: long enough for several segments of the size the
// program uses and a dozen window slides.
#include "deflate_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExpectParallelDeflateMatchesZlib(data, size, 384 * 1024);
    return 0;
}
