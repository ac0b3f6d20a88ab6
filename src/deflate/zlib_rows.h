// zlib driven as libpng drives it, in memory the caller lends.
#pragma once

#include <cstddef>
#include <cstdint>

#include <zlib.h>

#include "deflate.h"

// Memory zlib may take its buffers from before it asks the system; it must
// outlive the stream.
struct ZlibArena {
    struct Region {
        uint8_t* memory = nullptr;
        size_t bytes = 0;
        size_t used = 0;
    };
    Region regions[2];
};

// Has the zlib stream `z` (deflate's or inflate's, before its init) take
// its buffers from `arena` where they fit, and from the system beyond.
void PlaceZlibStreamIn(z_stream* z, ZlibArena* arena);

// DeflateRowsWithZlib, with zlib's buffers in `arena` where they fit
// (nullptr: the system's).
[[nodiscard]] int DeflateRowsWithZlibIn(ZlibArena* arena, const uint8_t* ready, size_t readyRows,
                                        DeflateRows& rows, DeflateStrategy strategy, DeflateSink& sink,
                                        int16_t* errorCode);
