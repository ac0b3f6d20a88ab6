// zlib's level-6 compressor reproduced step for step on one thread: the
// reference the parallel compressor's parse, joins and blocks were built
// against, kept beside the tests that compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "deflate.h"

// `rows` rows of `rowLength` bytes each, one after another in `data`.
// Appends the stream to `stream`; false only when memory runs out.
bool DeflateRowsLikeZlib(const uint8_t* data, size_t rowLength, size_t rows, DeflateStrategy strategy,
                         std::vector<uint8_t>* stream);
