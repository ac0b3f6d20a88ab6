// The parallel compressor against zlib alone, on streams of up to 160 KiB
// made from the input: long enough for many segments and window slides.
#include "deflate_differential.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExpectParallelDeflateMatchesZlib(data, size, 160 * 1024);
    return 0;
}
