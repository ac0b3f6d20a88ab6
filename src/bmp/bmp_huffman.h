// OS/2 2.x Huffman 1-D rows: 1-bit pictures coded as ITU-T T.4's modified
// Huffman code (a fax's one-dimensional coding), most significant bit first.
// Each row is a run of white, then of black, and so on across the row, each
// run a terminating code (0 to 63) after any make-up codes (multiples of
// 64); an end-of-line code, with fill bits before it, may begin a row.
// White is index 0, black index 1. Like run-length rows, the rows lie at no
// fixed place: they are walked once when the bitmap is opened and marked,
// at most kMostMarks marks however tall the picture, and a strip is decoded
// from the last mark at or below it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "source_stream.h"

class HuffmanRows {
public:
    // Walks the codes, which start at `pixelOffset`. 1, or 0 with
    // BMP_ERROR_UNSUPPORTED for a bit pattern that is no code, or
    // BMP_ERROR_ALLOCATION. Codes that end early leave the rows after them
    // at 0, as a short file does; a run past the row's end is clipped.
    [[nodiscard]] int Index(SourceStream* source, uint64_t pixelOffset, int64_t width, int64_t height,
                            int16_t* errorCode);

    // Rows, counted from the bottom, that the codes reach.
    int64_t RowsWithCodes() const { return rowsWithCodes_; }
    // The codes ended before the top row's.
    bool EndedEarly() const { return rowsWithCodes_ < height_; }

    // Decodes rows [lowest, lowest + count) from the bottom into `out`, a
    // byte a pixel, the highest row first. 0 with BMP_ERROR_CHANGED when the
    // codes are no longer those walked.
    [[nodiscard]] int Decode(SourceStream* source, int64_t lowest, int64_t count, uint8_t* out,
                             int16_t* errorCode) const;

    static constexpr size_t kMostMarks = 1 << 13;

private:
    struct Mark {
        uint64_t bit;  // from the pixel offset
        int64_t row;
    };

    uint64_t pixelOffset_ = 0;
    int64_t width_ = 0;
    int64_t height_ = 0;
    int64_t rowsPerMark_ = 1;
    std::vector<Mark> marks_;
    int64_t rowsWithCodes_ = 0;
};
