/*
 * Turns the 1-bit rows of a Huffman-coded bitmap into one byte per pixel, 0 for white and 1 for
 * black. Rows have no fixed length in the file, so Index first walks them in order, writing no
 * pixels, and notes the bit position of a row every so often. Decode then starts from the nearest
 * noted row at or below the ones asked for and walks up to them. Both go through DecodeRow, which
 * takes bits from a BitReader and looks codes up in one shared table. Index must have succeeded
 * before Decode is called, since Decode relies on the offset, width and marks it leaves.
 */
#include "bmp_huffman.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "bmp_codes.h"
#include "failure.h"

namespace {

// A code of T.4's tables: its bits as written, and the run it stands for.
struct Code {
    // Kept as text because leading zeros count: "0111" and "00111" are different codes, though
    // both have the value 7.
    const char* bits;
    int run;
};

// White runs: terminating codes 0 to 63, then make-up codes.
constexpr Code kWhite[] = {
    {"00110101", 0},     {"000111", 1},       {"0111", 2},         {"1000", 3},         {"1011", 4},
    {"1100", 5},         {"1110", 6},         {"1111", 7},         {"10011", 8},        {"10100", 9},
    {"00111", 10},       {"01000", 11},       {"001000", 12},      {"000011", 13},      {"110100", 14},
    {"110101", 15},      {"101010", 16},      {"101011", 17},      {"0100111", 18},     {"0001100", 19},
    {"0001000", 20},     {"0010111", 21},     {"0000011", 22},     {"0000100", 23},     {"0101000", 24},
    {"0101011", 25},     {"0010011", 26},     {"0100100", 27},     {"0011000", 28},     {"00000010", 29},
    {"00000011", 30},    {"00011010", 31},    {"00011011", 32},    {"00010010", 33},    {"00010011", 34},
    {"00010100", 35},    {"00010101", 36},    {"00010110", 37},    {"00010111", 38},    {"00101000", 39},
    {"00101001", 40},    {"00101010", 41},    {"00101011", 42},    {"00101100", 43},    {"00101101", 44},
    {"00000100", 45},    {"00000101", 46},    {"00001010", 47},    {"00001011", 48},    {"01010010", 49},
    {"01010011", 50},    {"01010100", 51},    {"01010101", 52},    {"00100100", 53},    {"00100101", 54},
    {"01011000", 55},    {"01011001", 56},    {"01011010", 57},    {"01011011", 58},    {"01001010", 59},
    {"01001011", 60},    {"00110010", 61},    {"00110011", 62},    {"00110100", 63},    {"11011", 64},
    {"10010", 128},      {"010111", 192},     {"0110111", 256},    {"00110110", 320},   {"00110111", 384},
    {"01100100", 448},   {"01100101", 512},   {"01101000", 576},   {"01100111", 640},   {"011001100", 704},
    {"011001101", 768},  {"011010010", 832},  {"011010011", 896},  {"011010100", 960},  {"011010101", 1024},
    {"011010110", 1088}, {"011010111", 1152}, {"011011000", 1216}, {"011011001", 1280}, {"011011010", 1344},
    {"011011011", 1408}, {"010011000", 1472}, {"010011001", 1536}, {"010011010", 1600}, {"011000", 1664},
    {"010011011", 1728},
};

// Black runs, likewise.
constexpr Code kBlack[] = {
    {"0000110111", 0},      {"010", 1},             {"11", 2},              {"10", 3},
    {"011", 4},             {"0011", 5},            {"0010", 6},            {"00011", 7},
    {"000101", 8},          {"000100", 9},          {"0000100", 10},        {"0000101", 11},
    {"0000111", 12},        {"00000100", 13},       {"00000111", 14},       {"000011000", 15},
    {"0000010111", 16},     {"0000011000", 17},     {"0000001000", 18},     {"00001100111", 19},
    {"00001101000", 20},    {"00001101100", 21},    {"00000110111", 22},    {"00000101000", 23},
    {"00000010111", 24},    {"00000011000", 25},    {"000011001010", 26},   {"000011001011", 27},
    {"000011001100", 28},   {"000011001101", 29},   {"000001101000", 30},   {"000001101001", 31},
    {"000001101010", 32},   {"000001101011", 33},   {"000011010010", 34},   {"000011010011", 35},
    {"000011010100", 36},   {"000011010101", 37},   {"000011010110", 38},   {"000011010111", 39},
    {"000001101100", 40},   {"000001101101", 41},   {"000011011010", 42},   {"000011011011", 43},
    {"000001010100", 44},   {"000001010101", 45},   {"000001010110", 46},   {"000001010111", 47},
    {"000001100100", 48},   {"000001100101", 49},   {"000001010010", 50},   {"000001010011", 51},
    {"000000100100", 52},   {"000000110111", 53},   {"000000111000", 54},   {"000000100111", 55},
    {"000000101000", 56},   {"000001011000", 57},   {"000001011001", 58},   {"000000101011", 59},
    {"000000101100", 60},   {"000001011010", 61},   {"000001100110", 62},   {"000001100111", 63},
    {"0000001111", 64},     {"000011001000", 128},  {"000011001001", 192},  {"000001011011", 256},
    {"000000110011", 320},  {"000000110100", 384},  {"000000110101", 448},  {"0000001101100", 512},
    {"0000001101101", 576}, {"0000001001010", 640}, {"0000001001011", 704}, {"0000001001100", 768},
    {"0000001001101", 832}, {"0000001110010", 896}, {"0000001110011", 960}, {"0000001110100", 1024},
    {"0000001110101", 1088}, {"0000001110110", 1152}, {"0000001110111", 1216}, {"0000001010010", 1280},
    {"0000001010011", 1344}, {"0000001010100", 1408}, {"0000001010101", 1472}, {"0000001011010", 1536},
    {"0000001011011", 1600}, {"0000001100100", 1664}, {"0000001100101", 1728},
};

// Make-up codes both colours share, for runs of 1792 and more.
constexpr Code kLongMakeUp[] = {
    {"00000001000", 1792},  {"00000001100", 1856},  {"00000001101", 1920},  {"000000010010", 1984},
    {"000000010011", 2048}, {"000000010100", 2112}, {"000000010101", 2176}, {"000000010110", 2240},
    {"000000010111", 2304}, {"000000011100", 2368}, {"000000011101", 2432}, {"000000011110", 2496},
    {"000000011111", 2560},
};

// The longest codes in kBlack have 13 digits. A longer one added to the tables needs this raised,
// or the shifts in DecodeTable go negative.
constexpr int kLongestCode = 13;
constexpr uint32_t kEndOfLine = 1;  // 000000000001
constexpr int kEndOfLineBits = 12;

// Every 13-bit window's code, for each colour: the run (-1: no code) and
// its length.
struct DecodeTable {
    // The first index is the colour, 0 for white and 1 for black, as in DecodeRow. The longest
    // run, 2560, fits in 16 bits.
    int16_t run[2][1 << kLongestCode];
    uint8_t length[2][1 << kLongestCode];
    DecodeTable() {
        // Windows that no code claims keep -1, thirteen zeros among them, and DecodeRow reports
        // those as a bad code.
        std::fill(&run[0][0], &run[0][0] + 2 * (1 << kLongestCode), int16_t{-1});
        std::memset(length, 0, sizeof length);
        // A code shorter than the window claims every window that begins with it, so one lookup
        // finds it whatever bits follow. White "0111" has the value 7 and 4 bits: first is 7 << 9
        // = 3584, and the 512 windows from 3584 to 4095 all get run 2 and length 4. No code is the
        // start of another of its colour, so the order of adding doesn't matter.
        auto add = [this](int colour, const Code& code) {
            const int bits = static_cast<int>(std::strlen(code.bits));
            uint32_t value = 0;
            for (int i = 0; i < bits; ++i) value = value << 1 | static_cast<uint32_t>(code.bits[i] - '0');
            const uint32_t first = value << (kLongestCode - bits);
            for (uint32_t w = first; w < first + (1u << (kLongestCode - bits)); ++w) {
                run[colour][w] = static_cast<int16_t>(code.run);
                length[colour][w] = static_cast<uint8_t>(bits);
            }
        };
        for (const Code& code : kWhite) add(0, code);
        for (const Code& code : kBlack) add(1, code);
        for (const Code& code : kLongMakeUp) add(0, code), add(1, code);
    }
};

// Built on the first call and shared by every later one; the language makes that first
// construction happen once even with several threads.
const DecodeTable& Table() {
    static const DecodeTable table;
    return table;
}

// The codes' bits, most significant first, through a small buffer: a
// window of up to 64 bits whose low `held_` bits are still to be taken.
class BitReader {
public:
    // Seeks to the byte that holds the bit, then drops the bits before it. For bit 21, taken_
    // starts at 16, the seek goes to byte 2, and Take(5) brings taken_ to 21.
    BitReader(SourceStream* source, uint64_t pixelOffset, uint64_t bit) : source_(source), taken_(bit / 8 * 8) {
        source->SeekTo(pixelOffset + bit / 8);
        Take(static_cast<int>(bit % 8));
    }
    // The next `n` bits (at most 32), zeros past the end.
    uint32_t Peek(int n) {
        // Fill shifts in a whole byte, so it may run only while at most 56 bits are held; beyond
        // that, untaken bits would be pushed out of the window.
        while (held_ < n && held_ <= 56 && Fill()) {
        }
        if (held_ >= n) return static_cast<uint32_t>(window_ >> (held_ - n) & ((uint64_t{1} << n) - 1));
        // The bits that are left go to the top and zeros fill the rest: 101 peeked as 13 bits
        // gives 101 followed by ten zeros. The last code of the data can thus still be looked up
        // in a full window.
        return static_cast<uint32_t>(window_ & ((uint64_t{1} << held_) - 1)) << (n - held_);
    }
    void Take(int n) {
        Peek(n);
        // Padding zeros are never counted as taken, so Bit() cannot pass the end of the source.
        const int taken = n < held_ ? n : held_;
        held_ -= taken;
        taken_ += static_cast<uint64_t>(taken);
    }
    // Whether every bit the source holds was taken.
    bool AtEnd() {
        Peek(1);
        return held_ == 0;
    }
    // Where the next bit lies, from the pixel offset.
    uint64_t Bit() const { return taken_; }

private:
    bool Fill() {
        if (at_ == length_) {
            length_ = source_->Read(buffer_, sizeof buffer_);
            at_ = 0;
            if (length_ == 0) return false;
        }
        // Bits already taken stay above the held ones until they are shifted out; the masks in
        // Peek hide them.
        window_ = window_ << 8 | buffer_[at_++];
        held_ += 8;
        return true;
    }
    SourceStream* source_;
    uint64_t taken_;  // bits taken, from the pixel offset
    uint64_t window_ = 0;
    int held_ = 0;
    uint8_t buffer_[4096];
    size_t at_ = 0;
    size_t length_ = 0;
};

// Index takes kNoMoreCodes as the end of a short picture and kBadCode as a refusal, while Decode
// accepts nothing but kDone.
enum class RowEnd { kDone, kNoMoreCodes, kBadCode };

// One row: fill bits and an end-of-line code where they are, then runs of
// white and black until the row is full. Pixels go to `out` (null: the
// walk that only finds the rows), a run past the row's end clipped.
RowEnd DecodeRow(BitReader* bits, int64_t width, uint8_t* out) {
    while (!bits->AtEnd() && bits->Peek(kEndOfLineBits) == 0) bits->Take(1);
    // The loop before drops one zero at a time until the window ends in a 1, so any number of fill
    // bits may precede the code. Its AtEnd test is what stops it, as Peek goes on giving zeros
    // past the end. The end-of-line code is optional.
    if (bits->Peek(kEndOfLineBits) == kEndOfLine) bits->Take(kEndOfLineBits);
    if (bits->AtEnd()) return RowEnd::kNoMoreCodes;
    const DecodeTable& table = Table();
    // Each row starts with white; one that begins with black pixels has a white run of 0 first.
    int colour = 0;
    int64_t x = 0;
    while (x < width) {
        int64_t run = 0;
        for (;;) {
            // Tested before each lookup, because the zeros Peek gives past the end would otherwise
            // pass for a bad code.
            if (bits->AtEnd()) return RowEnd::kNoMoreCodes;
            const uint32_t window = bits->Peek(kLongestCode);
            const int value = table.run[colour][window];
            if (value < 0) return RowEnd::kBadCode;
            bits->Take(table.length[colour][window]);
            // Make-up codes add up until a terminating code comes: a white run of 200 is "010111"
            // (192) and then "10011" (8). A run of exactly 64 still needs the terminating code for
            // 0.
            run += value;
            if (value < 64) break;  // a terminating code ends the run
        }
        const int64_t kept = std::min(run, width - x);
        // Only black is written, so the caller must have zeroed the row.
        if (out != nullptr && colour == 1) std::memset(out + x, 1, static_cast<size_t>(kept));
        x += kept;
        colour ^= 1;
    }
    return RowEnd::kDone;
}

}  // namespace

int HuffmanRows::Index(SourceStream* source, uint64_t pixelOffset, int64_t width, int64_t height, int16_t* errorCode) {
    pixelOffset_ = pixelOffset;
    width_ = width;
    height_ = height;
    // Rounded up, so that there are at most kMostMarks marks: one row more than that gives a mark
    // for every 2 rows. The lower limit of 1 keeps a height of 0 from causing a division by zero
    // below.
    rowsPerMark_ = std::max<int64_t>(1, (height + static_cast<int64_t>(kMostMarks) - 1) / static_cast<int64_t>(kMostMarks));
    marks_.clear();
    rowsWithCodes_ = 0;
    // A row without pixels takes no code, so its walk would take no bits:
    // a picture of no width holds nothing to find, however tall it says it
    // is (and a walk of its billions of rows would take seconds).
    if (width == 0) {
        marks_.push_back(Mark{0, 0});
        return 1;
    }
    try {
        marks_.reserve(static_cast<size_t>(height / rowsPerMark_ + 1));
        BitReader bits(source, pixelOffset, 0);
        for (int64_t row = 0; row < height; ++row) {
            // Noted before the row is decoded, so the mark lies ahead of any fill bits and
            // end-of-line code, which DecodeRow skips again when Decode starts there.
            if (row % rowsPerMark_ == 0) marks_.push_back(Mark{bits.Bit(), row});
            const RowEnd end = DecodeRow(&bits, width, nullptr);
            if (end == RowEnd::kBadCode) return Fail(errorCode, BMP_ERROR_UNSUPPORTED);
            // Data that ends early is no error. A row cut off partway is not counted in
            // rowsWithCodes_, so Decode leaves it and the rows after it all 0.
            if (end == RowEnd::kNoMoreCodes) break;
            rowsWithCodes_ = row + 1;
        }
    } catch (const std::bad_alloc&) {
        return Fail(errorCode, BMP_ERROR_ALLOCATION);
    }
    // Reached without a mark only when the height is 0. Decode steps back from the mark it finds,
    // so there must be at least one, for row 0.
    if (marks_.empty()) marks_.push_back(Mark{0, 0});
    if (source->KeepFailed()) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    return 1;
}

// Gives `count` rows from `lowest` on, the highest first; `out` must hold count times the width in
// bytes.
int HuffmanRows::Decode(SourceStream* source, int64_t lowest, int64_t count, uint8_t* out, int16_t* errorCode) const {
    const size_t width = static_cast<size_t>(width_);
    // Supplies the white pixels, which DecodeRow skips, and the rows that have no codes.
    std::memset(out, 0, static_cast<size_t>(count) * width);
    auto after = std::upper_bound(marks_.begin(), marks_.end(), lowest,
                                  [](int64_t row, const Mark& mark) { return row < mark.row; });
    // The last mark at or before `lowest`. With marks at rows 0, 4 and 8 and a lowest of 6, the
    // search stops at 8 and the step back gives 4; rows 4 and 5 are then decoded without output to
    // reach row 6.
    const Mark& from = *(after - 1);
    BitReader bits(source, pixelOffset_, from.bit);
    const int64_t highest = lowest + count - 1;
    for (int64_t row = from.row; row <= highest && row < rowsWithCodes_; ++row) {
        // For rows 6 to 8, row 8 goes to the start of `out` and row 6 to two widths in.
        uint8_t* to = row >= lowest ? out + static_cast<size_t>(highest - row) * width : nullptr;
        // Index decoded each of these rows to its end, so any other result now means that the
        // source gives different bytes.
        if (DecodeRow(&bits, width_, to) != RowEnd::kDone) return Fail(errorCode, BMP_ERROR_CHANGED);
    }
    return 1;
}
