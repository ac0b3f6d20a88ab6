#include "bmp_rle.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "bmp_codes.h"
#include "failure.h"

namespace {

// The codes, a byte at a time through a small buffer.
class CodeReader {
public:
    CodeReader(SourceStream* source, uint64_t pixelOffset, uint64_t offset) : source_(source), base_(offset) {
        source->SeekTo(pixelOffset + offset);
    }
    // The next byte, or -1 where the codes end.
    int Byte() {
        if (at_ == length_ && !Fill()) return -1;
        return buffer_[at_++];
    }
    // The next two bytes, the usual code; false where the codes end first.
    bool Pair(int* first, int* second) {
        *first = Byte();
        *second = Byte();
        return *second >= 0;
    }
    // The bytes in the buffer from the next on, to be read without a call;
    // Consumed() says how many were.
    const uint8_t* Next() const { return buffer_ + at_; }
    const uint8_t* End() const { return buffer_ + length_; }
    void Consumed(const uint8_t* next) { at_ = static_cast<size_t>(next - buffer_); }
    // Up to `n` bytes into `out`: how many there were before the codes end.
    size_t Bytes(uint8_t* out, size_t n) {
        size_t got = 0;
        while (got < n) {
            if (at_ == length_ && !Fill()) break;
            const size_t k = n - got < length_ - at_ ? n - got : length_ - at_;
            std::memcpy(out + got, buffer_ + at_, k);
            at_ += k;
            got += k;
        }
        return got;
    }
    // Where the next byte lies, from the pixel offset.
    uint64_t Offset() const { return base_ + at_; }

private:
    bool Fill() {
        base_ += length_;
        length_ = source_->Read(buffer_, sizeof buffer_);
        at_ = 0;
        return length_ > 0;
    }
    SourceStream* source_;
    uint64_t base_;  // the offset of the buffer's first byte
    uint8_t buffer_[8192];
    size_t at_ = 0;
    size_t length_ = 0;
};

// The first `count` pixels of a run, into `out`: an encoded run repeats one
// byte (RLE8) or the two nibbles of one (RLE4); an absolute run's pixels are
// its bytes or their nibbles.
inline void SpreadEncoded(bool fourBit, uint8_t value, int64_t count, uint8_t* out) {
    if (count == 1) {  // most runs of a photograph's codes
        *out = fourBit ? value >> 4 : value;
    } else if (fourBit) {
        const uint8_t high = value >> 4;
        const uint8_t low = value & 0x0F;
        for (int64_t i = 0; i < count; ++i) out[i] = i % 2 == 0 ? high : low;
    } else if (count <= 8) {
        for (int64_t i = 0; i < count; ++i) out[i] = value;
    } else {
        std::memset(out, value, static_cast<size_t>(count));
    }
}

inline void SpreadAbsolute(bool fourBit, const uint8_t* bytes, int64_t count, uint8_t* out) {
    if (!fourBit) {
        std::memcpy(out, bytes, static_cast<size_t>(count));
        return;
    }
    for (int64_t i = 0; i < count; ++i) out[i] = i % 2 == 0 ? bytes[i / 2] >> 4 : bytes[i / 2] & 0x0F;
}

constexpr int kEndOfLine = 0;
constexpr int kEndOfBitmap = 1;
constexpr int kDelta = 2;

}  // namespace

// Walks the codes from `from` until a row above `lastRow` is reached, the
// end-of-bitmap code or the end of the codes. The visitor is told of each
// row the codes move to, Row(row, offset, column), and of each run in the
// row last named, Encoded(column, count, value) and Absolute(column, count,
// bytes), and Leave(column) where the codes skip from `column` on, in the
// row or past it, or end; any but Leave returns 0 to stop the walk with
// that result. The visitor is a copy of its own, whose fields the pixels
// cannot alias.
template <typename Visitor>
int RleRows::Walk(SourceStream* source, const Mark& from, int64_t lastRow, Visitor visit) const {
    CodeReader reader(source, pixelOffset_, from.offset);
    int64_t row = from.row;
    int64_t column = from.column;
    uint8_t data[3 * 256];
    if (!visit.Row(row, from.offset, column)) return 0;
    while (row <= lastRow) {
        // Runs of one value, most of the codes, are taken from the buffer
        // through local pointers, which the pixels written cannot alias.
        const uint8_t* next = reader.Next();
        const uint8_t* const end = reader.End();
        while (pixelBytes_ == 1 && end - next >= 2 && next[0] > 0) {
            if (!visit.Encoded(column, next[0], next[1])) return 0;
            column += next[0];
            next += 2;
        }
        reader.Consumed(next);
        int first = 0;
        int second = 0;
        if (!reader.Pair(&first, &second)) {
            visit.RanOut(row);
            break;
        }
        if (first > 0) {
            // A triple's green and red follow its blue.
            uint32_t value = static_cast<uint32_t>(second);
            if (pixelBytes_ == 3) {
                const int green = reader.Byte();
                const int red = reader.Byte();
                if (red < 0) {
                    visit.RanOut(row);
                    break;
                }
                value |= static_cast<uint32_t>(green) << 8 | static_cast<uint32_t>(red) << 16;
            }
            if (!visit.Encoded(column, first, value)) return 0;
            column += first;
        } else if (second == kEndOfLine) {
            visit.Leave(column);
            ++row;
            column = 0;
            if (!visit.Row(row, reader.Offset(), column)) return 0;
        } else if (second == kEndOfBitmap) {
            break;
        } else if (second == kDelta) {
            const int right = reader.Byte();
            const int up = reader.Byte();
            if (up < 0) {
                visit.RanOut(row);
                break;
            }
            visit.Leave(column);
            column += right;
            if (up > 0) {
                row += up;
                if (!visit.Row(row, reader.Offset(), column)) return 0;
            }
        } else {
            // Absolute: `second` pixels, their bytes padded to a whole word.
            // Where the codes end inside them, the pixels there are kept, as
            // a file cut short keeps every byte it has.
            const size_t bytes = fourBit_ ? (static_cast<size_t>(second) + 1) / 2 : static_cast<size_t>(second) * pixelBytes_;
            const size_t got = reader.Bytes(data, bytes + bytes % 2);
            if (got < bytes) {
                const int64_t there = static_cast<int64_t>(fourBit_ ? 2 * got : got / pixelBytes_);
                if (there > 0 && !visit.Absolute(column, there, data)) return 0;
                column += there;
                visit.RanOut(row);
                break;
            }
            if (!visit.Absolute(column, second, data)) return 0;
            column += second;
            if (got < bytes + bytes % 2) {
                visit.RanOut(row);
                break;
            }
        }
    }
    visit.Leave(column);
    return 1;
}

namespace {

// The walk when the bitmap is opened: checks that no run lies above the top
// row, finds the rows with codes, and marks where rows begin. A run past its
// row's end is clipped there (the pixels past it dropped), as other readers
// clip it: some writers' runs start near the right edge and overrun it.
struct Indexer {
    RleRows* rows;
    int16_t* code;
    int64_t row = 0;
    int Row(int64_t at, uint64_t offset, int64_t column) {
        row = at;
        rows->MarkRow(at, offset, column);
        return 1;
    }
    int Run(int64_t, int64_t) {
        if (row >= rows->height()) return Fail(code, BMP_ERROR_UNSUPPORTED);
        rows->SawCodesIn(row);
        return 1;
    }
    int Encoded(int64_t column, int64_t count, uint32_t) { return Run(column, count); }
    int Absolute(int64_t column, int64_t count, const uint8_t*) { return Run(column, count); }
    void Leave(int64_t) {}
    // The codes ran out before an end-of-bitmap code, in row `at`.
    void RanOut(int64_t at) {
        if (at < rows->height()) rows->SawTheCodesEndEarly();
    }
};

// The walk for a strip: pixels of the rows [lowest, highest] go to `out`,
// the highest row first; pixels past a row's end are dropped.
struct Decoder {
    bool fourBit;
    size_t pixelBytes;
    int64_t width, lowest, highest;
    uint8_t* out;
    int16_t* code;
    uint8_t* to = nullptr;  // the current row in `out`, or none
    // Short runs are written 8 bytes at a time where the row has room: the
    // bytes after the run, up to `dirtyEnd`, are the next run's to write,
    // or are put back to 0 where the codes skip them.
    int64_t dirtyEnd = 0;
    void RanOut(int64_t) {}
    void Leave(int64_t column) {
        if (to != nullptr && dirtyEnd > column) std::memset(to + column, 0, static_cast<size_t>(dirtyEnd - column));  // one-byte pixels only
        dirtyEnd = 0;
    }
    int Row(int64_t row, uint64_t, int64_t) {
        to = row < lowest || row > highest ? nullptr
                                           : out + static_cast<size_t>(highest - row) * static_cast<size_t>(width) * pixelBytes;
        return 1;
    }
    // The pixels of a run that lie in the row.
    int64_t Kept(int64_t column, int64_t count) const { return column >= width ? 0 : std::min(count, width - column); }
    int Encoded(int64_t column, int64_t count, uint32_t value) {
        if (to == nullptr) return 1;
        if (pixelBytes == 3) {
            uint8_t* at = to + static_cast<size_t>(column) * 3;
            for (int64_t i = 0, n = Kept(column, count); i < n; ++i, at += 3) {
                at[0] = static_cast<uint8_t>(value);
                at[1] = static_cast<uint8_t>(value >> 8);
                at[2] = static_cast<uint8_t>(value >> 16);
            }
            return 1;
        }
        if (count <= 8 && column + 8 <= width) {
            // RLE8 repeats the byte; RLE4 its high and low nibbles in turn.
            const uint8_t byte = static_cast<uint8_t>(value);
            const uint8_t first = fourBit ? byte >> 4 : byte;
            const uint8_t second = fourBit ? byte & 0x0F : byte;
            const uint8_t eight[8] = {first, second, first, second, first, second, first, second};
            std::memcpy(to + column, eight, sizeof eight);
            if (column + 8 > dirtyEnd) dirtyEnd = column + 8;
            return 1;
        }
        SpreadEncoded(fourBit, static_cast<uint8_t>(value), Kept(column, count), to + column);
        return 1;
    }
    int Absolute(int64_t column, int64_t count, const uint8_t* bytes) {
        if (to == nullptr) return 1;
        if (pixelBytes == 3) {
            std::memcpy(to + static_cast<size_t>(column) * 3, bytes, static_cast<size_t>(Kept(column, count)) * 3);
            return 1;
        }
        SpreadAbsolute(fourBit, bytes, Kept(column, count), to + column);
        return 1;
    }
};

}  // namespace

void RleRows::MarkRow(int64_t row, uint64_t offset, int64_t column) {
    if (row < height_ && row / rowsPerMark_ > marks_.back().row / rowsPerMark_)
        marks_.push_back(Mark{offset, static_cast<uint32_t>(row), static_cast<uint32_t>(std::min(column, width_))});
}

int RleRows::Index(SourceStream* source, uint64_t pixelOffset, int bits, int64_t width, int64_t height,
                   int16_t* errorCode) {
    pixelOffset_ = pixelOffset;
    fourBit_ = bits == 4;
    pixelBytes_ = bits == 24 ? 3 : 1;
    width_ = width;
    height_ = height;
    rowsPerMark_ = std::max<int64_t>(1, (height + static_cast<int64_t>(kMostMarks) - 1) / static_cast<int64_t>(kMostMarks));
    marks_.clear();
    rowsWithCodes_ = 0;
    endedEarly_ = false;
    int16_t code = 0;
    try {
        // Room for every mark at once: a growing vector would hold two copies.
        marks_.reserve(static_cast<size_t>(height / rowsPerMark_ + 1));
        marks_.push_back(Mark{0, 0, 0});  // the bottom row's codes start the data
        if (!Walk(source, marks_.front(), std::numeric_limits<int64_t>::max(), Indexer{this, &code}))
            return Fail(errorCode, code);
    } catch (const std::bad_alloc&) {
        return Fail(errorCode, BMP_ERROR_ALLOCATION);
    }
    if (source->KeepFailed()) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    return 1;
}

int RleRows::Decode(SourceStream* source, int64_t lowest, int64_t count, uint8_t* out, int16_t* errorCode) const {
    std::memset(out, 0, static_cast<size_t>(count) * static_cast<size_t>(width_) * pixelBytes_);
    // The last mark at or below the lowest row.
    auto after = std::upper_bound(marks_.begin(), marks_.end(), lowest,
                                  [](int64_t row, const Mark& mark) { return row < int64_t{mark.row}; });
    int16_t code = 0;
    const Decoder decoder{fourBit_, pixelBytes_, width_, lowest, lowest + count - 1, out, &code};
    if (!Walk(source, *(after - 1), lowest + count - 1, decoder)) return Fail(errorCode, code);
    return 1;
}
