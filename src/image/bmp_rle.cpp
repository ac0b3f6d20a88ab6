#include "bmp_rle.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "bmp_rows.h"
#include "failure.h"

namespace {

// The codes, a byte at a time through a small buffer.
class CodeReader {
public:
    CodeReader(SourceStream* source, uint64_t pixelOffset, uint64_t offset) : source_(source), offset_(offset) {
        source->SeekTo(pixelOffset + offset);
    }
    // The next byte, or -1 where the codes end.
    int Byte() {
        if (at_ == length_ && !Fill()) return -1;
        ++offset_;
        return buffer_[at_++];
    }
    // The next two bytes, the usual code; false where the codes end first.
    bool Pair(int* first, int* second) {
        if (length_ - at_ >= 2) {
            *first = buffer_[at_];
            *second = buffer_[at_ + 1];
            at_ += 2;
            offset_ += 2;
            return true;
        }
        *first = Byte();
        *second = Byte();
        return *second >= 0;
    }
    // `n` bytes into `out`; false where the codes end first.
    bool Bytes(uint8_t* out, size_t n) {
        while (n > 0) {
            if (at_ == length_ && !Fill()) return false;
            const size_t k = n < length_ - at_ ? n : length_ - at_;
            std::memcpy(out, buffer_ + at_, k);
            at_ += k;
            offset_ += k;
            out += k;
            n -= k;
        }
        return true;
    }
    // Where the next byte lies, from the pixel offset.
    uint64_t Offset() const { return offset_; }

private:
    bool Fill() {
        length_ = source_->Read(buffer_, sizeof buffer_);
        at_ = 0;
        return length_ > 0;
    }
    SourceStream* source_;
    uint64_t offset_;
    uint8_t buffer_[8192];
    size_t at_ = 0;
    size_t length_ = 0;
};

// A run's first `count` pixels from an encoded pair (RLE8: the byte;
// RLE4: its two nibbles in turn) or from absolute bytes.
void SpreadRun(bool fourBit, bool encoded, const uint8_t* bytes, int64_t count, uint8_t* out) {
    if (!fourBit) {
        if (!encoded)
            std::memcpy(out, bytes, static_cast<size_t>(count));
        else if (count <= 8)  // most runs of a photograph's codes
            for (int64_t i = 0; i < count; ++i) out[i] = bytes[0];
        else
            std::memset(out, bytes[0], static_cast<size_t>(count));
        return;
    }
    for (int64_t i = 0; i < count; ++i) {
        const uint8_t byte = encoded ? bytes[0] : bytes[i / 2];
        out[i] = static_cast<uint8_t>(i % 2 == 0 ? byte >> 4 : byte & 0x0F);
    }
}

constexpr int kEndOfLine = 0;
constexpr int kEndOfBitmap = 1;
constexpr int kDelta = 2;

}  // namespace

// Walks the codes from `from` until a row above `lastRow` is reached, the
// end-of-bitmap code or the end of the codes. visit(row, column, count,
// encoded, bytes) sees each run of pixels, mark(row, offset, column) each
// row the codes move to; either returns 0 to stop the walk with that result.
template <typename Visit>
int RleRows::Walk(SourceStream* source, const Mark& from, int64_t lastRow, Visit&& visit) const {
    CodeReader reader(source, pixelOffset_, from.offset);
    int64_t row = from.row;
    int64_t column = from.column;
    uint8_t data[256];
    while (row <= lastRow) {
        int first = 0;
        int second = 0;
        if (!reader.Pair(&first, &second)) return 1;
        if (first > 0) {
            data[0] = static_cast<uint8_t>(second);
            if (!visit(row, column, first, true, data)) return 0;
            column += first;
        } else if (second == kEndOfLine) {
            ++row;
            column = 0;
            if (!visit.Mark(row, reader.Offset(), column)) return 0;
        } else if (second == kEndOfBitmap) {
            return 1;
        } else if (second == kDelta) {
            const int right = reader.Byte();
            const int up = reader.Byte();
            if (up < 0) return 1;
            column += right;
            if (up > 0) {
                row += up;
                if (!visit.Mark(row, reader.Offset(), column)) return 0;
            }
        } else {
            // Absolute: `second` pixels, their bytes padded to a whole word.
            const size_t bytes = fourBit_ ? (static_cast<size_t>(second) + 1) / 2 : static_cast<size_t>(second);
            if (!reader.Bytes(data, bytes + bytes % 2)) return 1;
            if (!visit(row, column, second, false, data)) return 0;
            column += second;
        }
    }
    return 1;
}

int RleRows::Index(SourceStream* source, uint64_t pixelOffset, bool fourBit, int64_t width, int64_t height,
                   int16_t* errorCode) {
    pixelOffset_ = pixelOffset;
    fourBit_ = fourBit;
    width_ = width;
    // Rows are padded to 4 bytes, and runs may cover the padding: some
    // writers encode whole padded rows.
    paddedWidth_ = fourBit ? (width + 7) / 8 * 8 : (width + 3) / 4 * 4;
    height_ = height;
    rowsPerMark_ = std::max<int64_t>(1, (height + static_cast<int64_t>(kMostMarks) - 1) / static_cast<int64_t>(kMostMarks));
    marks_.clear();
    rowsWithCodes_ = 0;
    int16_t code = 0;
    try {
        // Room for every mark at once: a growing vector would hold two copies.
        marks_.reserve(static_cast<size_t>(height / rowsPerMark_ + 1));
        marks_.push_back(Mark{0, 0, 0});  // the bottom row's codes start the data
        struct Indexer {
            RleRows* rows;
            int16_t* code;
            int operator()(int64_t row, int64_t column, int64_t count, bool, const uint8_t*) {
                if (row >= rows->height_ || column + count > rows->paddedWidth_) return Fail(code, BMP_ERROR_UNSUPPORTED);
                rows->rowsWithCodes_ = std::max(rows->rowsWithCodes_, row + 1);
                return 1;
            }
            int Mark(int64_t row, uint64_t offset, int64_t column) {
                if (row < rows->height_ && row / rows->rowsPerMark_ > rows->marks_.back().row / rows->rowsPerMark_)
                    rows->marks_.push_back(RleRows::Mark{offset, static_cast<uint32_t>(row),
                                                         static_cast<uint32_t>(std::min(column, rows->paddedWidth_ + 1))});
                return 1;
            }
        } indexer{this, &code};
        if (!Walk(source, marks_.front(), std::numeric_limits<int64_t>::max(), indexer)) return Fail(errorCode, code);
    } catch (const std::bad_alloc&) {
        return Fail(errorCode, BMP_ERROR_ALLOCATION);
    }
    if (source->KeepFailed()) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    return 1;
}

int RleRows::Decode(SourceStream* source, int64_t lowest, int64_t count, uint8_t* out, int16_t* errorCode) const {
    const size_t width = static_cast<size_t>(width_);
    std::memset(out, 0, static_cast<size_t>(count) * width);
    // The last mark at or below the lowest row.
    auto after = std::upper_bound(marks_.begin(), marks_.end(), lowest,
                                  [](int64_t row, const Mark& mark) { return row < int64_t{mark.row}; });
    const Mark& from = *(after - 1);
    const int64_t highest = lowest + count - 1;
    int16_t code = 0;
    struct Decoder {
        const RleRows* rows;
        int64_t lowest, highest;
        uint8_t* out;
        int16_t* code;
        int operator()(int64_t row, int64_t column, int64_t pixels, bool encoded, const uint8_t* bytes) {
            if (row < lowest) return 1;
            if (row > highest) return 1;
            if (column + pixels > rows->paddedWidth_) return Fail(code, BMP_ERROR_CHANGED);
            // Pixels in the row's padding are dropped.
            if (column >= rows->width_) return 1;
            uint8_t* to = out + static_cast<size_t>(highest - row) * static_cast<size_t>(rows->width_);
            SpreadRun(rows->fourBit_, encoded, bytes, std::min(pixels, rows->width_ - column), to + column);
            return 1;
        }
        int Mark(int64_t, uint64_t, int64_t) { return 1; }
    } decoder{this, lowest, highest, out, &code};
    if (!Walk(source, from, highest, decoder)) return Fail(errorCode, code);
    return 1;
}
