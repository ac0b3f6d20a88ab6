// Run-length encoded rows (RLE8, RLE4, and OS/2's RLE24, whose runs are of
// blue, green, red triples), read in any order. The codes
// run from the bottom row up and a row's codes lie wherever the rows before
// took them to, so the codes are walked once when the bitmap is opened: the
// walk checks them and marks where rows begin, at most kMostMarks marks
// however tall the picture. A strip of rows is then decoded from the last
// mark at or below it, reading the codes through a small buffer: memory
// never grows with the picture, and a pipe's codes are replayed from what it
// kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "source_stream.h"

class RleRows {
public:
    // Walks the codes of pixels of `bits` 4, 8 or 24, which start at
    // `pixelOffset`. 1, or 0 with BMP_ERROR_UNSUPPORTED for a run above the
    // top row or BMP_ERROR_ALLOCATION. Codes that end without an
    // end-of-bitmap code leave the rest of the picture at 0, as a short file
    // does.
    [[nodiscard]] int Index(SourceStream* source, uint64_t pixelOffset, int bits, int64_t width, int64_t height,
                            int16_t* errorCode);

    // Rows, counted from the bottom, below which every pixel the codes give
    // lies; the rows above are index 0 throughout.
    int64_t RowsWithCodes() const { return rowsWithCodes_; }

    // Decodes rows [lowest, lowest + count) from the bottom into `out`, a row
    // of width pixels each (a byte an index, three bytes a triple), the highest of them first (the picture's order);
    // pixels no code gives are 0. 0 with BMP_ERROR_CHANGED when the codes
    // are no longer those walked.
    [[nodiscard]] int Decode(SourceStream* source, int64_t lowest, int64_t count, uint8_t* out,
                             int16_t* errorCode) const;

    // Few enough that the marks of the tallest picture take less memory
    // than a strip of its rows; a strip is decoded from at most
    // height / kMostMarks rows below it.
    static constexpr size_t kMostMarks = 1 << 13;

    // For the walk when the bitmap is opened.
    int64_t height() const { return height_; }
    int64_t width() const { return width_; }
    void MarkRow(int64_t row, uint64_t offset, int64_t column);
    void SawTheCodesEndEarly() { endedEarly_ = true; }
    // The file ended before the codes' end-of-bitmap code, below the top row.
    bool EndedEarly() const { return endedEarly_; }
    void SawCodesIn(int64_t row) { rowsWithCodes_ = row + 1 > rowsWithCodes_ ? row + 1 : rowsWithCodes_; }

private:
    // Where the codes of a row begin, and the column they begin at (after a
    // delta code).
    struct Mark {
        uint64_t offset;  // from the pixel offset
        uint32_t row;
        // Where the codes begin in the row; a column past the row's end is
        // kept as its end, since no pixel can follow there.
        uint32_t column;
    };
    template <typename Visitor>
    int Walk(SourceStream* source, const Mark& from, int64_t lastRow, Visitor visit) const;

    uint64_t pixelOffset_ = 0;
    bool fourBit_ = false;
    size_t pixelBytes_ = 1;  // as decoded: 3 for RLE24's triples
    int64_t width_ = 0;
    int64_t height_ = 0;
    int64_t rowsPerMark_ = 1;
    std::vector<Mark> marks_;
    int64_t rowsWithCodes_ = 0;
    bool endedEarly_ = false;
};
