#include "deflate_differential.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "deflate.h"
#include "zlib_settings.h"

namespace {

// zlib's window slides for the first time when the stream reaches
// 2 * 32 KiB - 262, then every 32 KiB; a chain head it wipes there lies
// exactly 32506 bytes back.
constexpr size_t kFirstSlide = kWindowSize + kMaxDistance;
constexpr size_t kFarHead = kMaxDistance;

// Row lengths that put zlib's reads, and so its slides, at the places the
// compressor handles apart: single bytes, a palette row of 256, an RGB row
// of 428 pixels, rows around the window and the longest match.
constexpr size_t kRowLengths[] = {1, 2, 3, 7, 257, 258, 259, 1024, 1285, 4096, 4097, 32768, 65274};

// Distances a copy may come from: the shortest, around the longest match,
// a page, the far head and the window's end.
constexpr size_t kDistances[] = {1, 2, 3, 4, 257, 258, 259, 4095, 4096, 4097, kFarHead - 1, kFarHead,
                                 kFarHead + 1, kWindowSize - 1, kWindowSize};

std::string Zlib(const std::vector<uint8_t>& stream, size_t rowLength, bool filtered) {
    std::string out;
    z_stream z;
    std::memset(&z, 0, sizeof z);
    if (deflateInit2(&z, 6, Z_DEFLATED, 15, 8, filtered ? Z_FILTERED : Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
    unsigned char buffer[16384];
    const size_t rows = stream.size() / rowLength;
    for (size_t r = 0; r <= rows; ++r) {
        const int flush = r < rows ? Z_NO_FLUSH : Z_FINISH;
        z.next_in = const_cast<Bytef*>(stream.data() + r * rowLength);
        z.avail_in = r < rows ? static_cast<uInt>(rowLength) : 0;
        int status;
        do {
            z.next_out = buffer;
            z.avail_out = sizeof buffer;
            status = deflate(&z, flush);
            out.append(reinterpret_cast<const char*>(buffer), sizeof buffer - z.avail_out);
        } while (z.avail_in != 0 || (flush == Z_FINISH && status != Z_STREAM_END));
    }
    deflateEnd(&z);
    return out;
}

// A segment size that puts a parse's stop (even `choice`) or a segment's
// beginning (odd) a few bytes from the first or second window slide, for the
// segment numbered 1 to 4: where the stitcher's rarest paths need them, and
// where mutations of the other bytes keep them.
size_t SegmentAtASlide(size_t choice) {
    constexpr size_t kOverlapOfLargeSegments = 2048;  // segments of 8 KiB or more
    const size_t slide = kFirstSlide + ((choice >> 1) & 1) * kWindowSize;
    const size_t number = 1 + ((choice >> 2) & 3);
    const size_t at = slide + ((choice >> 4) & 63) - 32;
    return (choice & 1) == 0 ? (at - kOverlapOfLargeSegments) / number : at / number;
}

// The recipe's bytes, read in order; zeros once they run out.
struct Recipe {
    const uint8_t* data;
    size_t size;
    size_t at = 0;

    bool Done() const { return at >= size; }
    uint8_t Byte() { return at < size ? data[at++] : 0; }
    size_t Bytes(int count) {
        size_t value = 0;
        for (int n = 0; n < count; ++n) value |= size_t(Byte()) << (8 * n);
        return value;
    }
};

// A position near a landmark of the stream: a window slide, a segment
// boundary, a multiple of the window, or simply a position.
size_t Position(Recipe* recipe, size_t segment, size_t length) {
    const uint8_t kind = recipe->Byte();
    const size_t index = recipe->Byte();
    const long offset = static_cast<int16_t>(recipe->Bytes(2));
    long base = 0;
    switch (kind % 4) {
        case 0: base = static_cast<long>(kFirstSlide + index * kWindowSize); break;
        case 1: base = static_cast<long>(index * segment); break;
        case 2: base = static_cast<long>(index * kWindowSize); break;
        default: base = static_cast<long>(index << 10); break;
    }
    const long position = base + offset;
    return position < 0 ? 0 : static_cast<size_t>(position) % length;
}

// Applies the recipe's operations, each to a place in the stream.
void Cook(Recipe* recipe, size_t segment, std::vector<uint8_t>* stream) {
    const size_t length = stream->size();
    uint8_t* bytes = stream->data();
    uint32_t noise = 1;
    for (int operation = 0; operation < 64 && !recipe->Done(); ++operation) {
        const uint8_t kind = recipe->Byte();
        const size_t at = Position(recipe, segment, length);
        switch (kind % 6) {
            case 0: {  // a run of one value
                const uint8_t value = recipe->Byte();
                const size_t count = recipe->Bytes(3) % (length - at) + 1;
                std::memset(bytes + at, value, count);
                break;
            }
            case 1: {  // literal bytes from the recipe
                const size_t count = recipe->Byte() % 16 + 1;
                for (size_t n = 0; n < count && at + n < length; ++n) bytes[at + n] = recipe->Byte();
                break;
            }
            case 2: {  // a copy from a chosen distance back, overlapping as deflate's do
                const size_t distance = kDistances[recipe->Byte() % (sizeof kDistances / sizeof *kDistances)];
                const size_t count = recipe->Bytes(2) % 1024 + 3;
                for (size_t n = 0; n < count && at + n < length; ++n)
                    if (at + n >= distance) bytes[at + n] = bytes[at + n - distance];
                break;
            }
            case 3: {  // one string both at a slide and 32506 bytes before it
                const size_t count = recipe->Byte() % 8 + 3;
                // The last slide at or before `at`, or the first.
                const size_t slide = kFirstSlide + (at > kFirstSlide ? (at - kFirstSlide) / kWindowSize * kWindowSize : 0);
                for (size_t n = 0; n < count; ++n) {
                    const uint8_t value = recipe->Byte();
                    if (slide + n < length) bytes[slide + n] = value;
                    if (slide - kFarHead + n < length) bytes[slide - kFarHead + n] = value;
                }
                break;
            }
            case 4: {  // noise of a few values, or of any byte (literals nearly everywhere, blocks
                       // full of them), to the end or for a while
                const uint8_t kind = recipe->Byte();
                const unsigned values = kind >= 240 ? 256 : kind % 16 + 2;
                noise = recipe->Byte() * 2654435761u | 1u;
                const size_t count = recipe->Bytes(3) % (length - at) + 1;
                for (size_t n = 0; n < count; ++n) {
                    noise ^= noise << 13;
                    noise ^= noise >> 17;
                    noise ^= noise << 5;
                    bytes[at + n] = static_cast<uint8_t>(noise % values);
                }
                break;
            }
            default:  // a single byte, to set the phase of a run
                bytes[at] = recipe->Byte();
                break;
        }
    }
}

}  // namespace

void ExpectParallelDeflateMatchesZlib(const uint8_t* data, size_t size, size_t longest, bool anySegmentSize) {
    static const bool reproduced = ZlibReleaseWritesTheseBytes(zlibVersion());
    if (!reproduced || size < 8 || longest == 0) return;
    Recipe recipe{data, size};
    const uint8_t flags = recipe.Byte();
    const bool filtered = (flags & 1) != 0;
    const unsigned threads = 1 + (flags >> 1) % 4;
    size_t segment = 0;
    if (anySegmentSize) {
        const size_t choice = recipe.Bytes(2);
        segment = (flags & 8) != 0 ? SegmentAtASlide(choice) : 1024 + choice % (64 * 1024);
    } else {
        segment = size_t(1024) << (recipe.Byte() % 8);
    }
    const uint8_t rowChoice = recipe.Byte();
    const size_t rowRaw = recipe.Bytes(2);
    size_t rowLength =
        rowChoice < 128 ? kRowLengths[rowChoice % (sizeof kRowLengths / sizeof *kRowLengths)] : 1 + rowRaw;
    if (rowLength > longest) rowLength = longest;
    const size_t rows = (recipe.Bytes(3) % longest) / rowLength + 1;
    if (rows * rowLength > longest) return;
    std::vector<uint8_t> stream(rows * rowLength, 0);
    Cook(&recipe, segment, &stream);

    const std::string expected = Zlib(stream, rowLength, filtered);
    // Both ways of searching for matches.
    for (DeflateSearch search : {DeflateSearch::kEveryString, DeflateSearch::kSameFourBytes}) {
        DeflateRowsInMemory input(stream.data(), rowLength, rows);
        std::vector<uint8_t> actual;
        DeflateToVector sink(&actual);
        DeflateSettings settings;
        settings.threads = threads;
        settings.segmentBytes = segment;
        settings.search = search;
        int16_t code = 0;
        // A stream the check refused, or one that differs from zlib's.
        if (!DeflateRowsInParallel(input, filtered ? DEFLATE_FILTERED : DEFLATE_DEFAULT, settings, sink, &code) ||
            std::string(actual.begin(), actual.end()) != expected)
            std::abort();
    }
}
