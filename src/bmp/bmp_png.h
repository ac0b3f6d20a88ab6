// The rows of a PNG stream embedded in a bitmap (compression 5), decoded
// by libpng a row at a time as quads: blue, green, red and alpha (or 0
// where the stream has no alpha). The picture is the size the bitmap
// declares, whatever the stream says: its rows and columns past that size
// are dropped, and those it lacks are zeros, as a file cut short gives.
// Rows come in order; going back to an earlier row decodes the stream again
// from its start.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "source_stream.h"

struct PngStreamState;
struct PngStreamStateDeleter {
    void operator()(PngStreamState* state) const;
};

class EmbeddedPng {
public:
    // Reads the stream's header at `offset`. 1, or 0 with
    // BMP_ERROR_UNSUPPORTED for a stream libpng does not take or an
    // interlaced one (its rows come only with the whole picture), or
    // BMP_ERROR_ALLOCATION. *alpha says whether the stream has alpha.
    [[nodiscard]] int Open(SourceStream* source, uint64_t offset, int64_t width, bool* alpha, int16_t* errorCode);

    // Rows [first, first + count) as quads, `width` of them a row, into
    // `out`. 0 with BMP_ERROR_ALLOCATION when memory ran out.
    [[nodiscard]] int Rows(int64_t first, int64_t count, uint8_t* out, int16_t* errorCode);

    // The stream ended, cut short or broken, before row `rows`; *had says
    // how many rows it gave.
    bool EndedBefore(int64_t rows, int64_t* had) const;

private:
    [[nodiscard]] int Start(int16_t* errorCode);

    SourceStream* source_ = nullptr;
    uint64_t offset_ = 0;
    int64_t width_ = 0;
    bool alpha_ = false;
    std::unique_ptr<PngStreamState, PngStreamStateDeleter> state_;
};
