// A zlib stream that is byte for byte what zlib 1.2.13 writes at level 6
// (window 15, memory level 8) when it is given the data one row at a time
// with Z_NO_FLUSH and then Z_FINISH, as libpng gives it a picture's rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

enum DeflateStrategy : int16_t {
    DEFLATE_DEFAULT = 0,   // zlib's Z_DEFAULT_STRATEGY: unfiltered rows
    DEFLATE_FILTERED = 1,  // zlib's Z_FILTERED: filtered rows; matches of 5 or less dropped
};

// The zlib version whose output this reproduces.
extern const char kDeflateZlibVersion[];

// `rows` rows of `rowLength` bytes each, one after another in `data`.
// Appends the stream to `stream`; false only when memory runs out.
bool DeflateRowsLikeZlib(const uint8_t* data, size_t rowLength, size_t rows, DeflateStrategy strategy,
                         std::vector<uint8_t>* stream);
