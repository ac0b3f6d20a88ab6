// zlib driven as libpng drives it, in memory the caller lends.
#pragma once

#include <cstddef>
#include <cstdint>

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

// DeflateRowsWithZlib, with zlib's buffers in `arena` where they fit
// (nullptr: the system's).
[[nodiscard]] int DeflateRowsWithZlibIn(ZlibArena* arena, const uint8_t* ready, size_t readyRows,
                                        DeflateRows& rows, DeflateStrategy strategy, DeflateSink& sink,
                                        int16_t* errorCode);
