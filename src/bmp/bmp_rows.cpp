#include "bmp_rows.h"

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "bmp_header.h"
#include "bmp_masks.h"
#include "bmp_png.h"
#include "bmp_wide.h"
#include "bmp_huffman.h"
#include "bmp_rle.h"
#include "failure.h"
#include "size_math.h"
#include "source_stream.h"

namespace {

// Rows are read this many file bytes at a time, so that a picture takes a
// few dozen reads rather than one or two per row.
constexpr size_t kStripBytes = 128 * 1024;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

// Entries are blue, green, red and (but in OS/2 1.x) a reserved byte, which
// is not part of the colour: the fourth quad byte stays 0.
void ReadColourTable(SourceStream* source, const BmpHeader& header, uint8_t* palette, int64_t entries) {
    if (entries <= 0) return;
    source->SeekTo(static_cast<uint64_t>(header.tableStart));
    const size_t entryBytes = static_cast<size_t>(header.tableEntryBytes);
    if (entryBytes == kQuadBytes) {
        const size_t got = source->Read(palette, static_cast<size_t>(entries) * kQuadBytes);
        const size_t touched = (got + kQuadBytes - 1) / kQuadBytes;
        for (size_t i = 0; i < touched; ++i) palette[i * kQuadBytes + kQuadFourth] = 0;
        return;
    }
    uint8_t entry[kQuadBytes];
    for (int64_t i = 0; i < entries; ++i) {
        const size_t got = source->Read(entry, entryBytes);
        std::memcpy(palette + static_cast<size_t>(i) * kQuadBytes, entry, got);
        if (got < entryBytes) return;
    }
}

// Spreads 1-, 2- or 4-bit indices, most significant first, a byte each:
// `width` of them, from the `bytes` bytes of the row the file held.
template <unsigned kBits>
void UnpackIndices(const uint8_t* in, size_t bytes, size_t width, uint8_t* out) {
    constexpr unsigned kPerByte = 8 / kBits;
    constexpr unsigned kMask = (1u << kBits) - 1;
    size_t pixels = bytes * kPerByte;
    if (pixels > width) pixels = width;
    const size_t whole = pixels / kPerByte;
    for (size_t i = 0; i < whole; ++i) {
        const unsigned byte = in[i];
        for (unsigned k = 0; k < kPerByte; ++k) out[i * kPerByte + k] = static_cast<uint8_t>(byte >> (8 - kBits * (k + 1)) & kMask);
    }
    for (size_t x = whole * kPerByte; x < pixels; ++x)
        out[x] = static_cast<uint8_t>(in[whole] >> (8 - kBits * (x % kPerByte + 1)) & kMask);
}

void UnpackIndices(const uint8_t* in, size_t bytes, unsigned bits, size_t width, uint8_t* out) {
    if (bits == 1) UnpackIndices<1>(in, bytes, width, out);
    if (bits == 2) UnpackIndices<2>(in, bytes, width, out);
    if (bits == 4) UnpackIndices<4>(in, bytes, width, out);
}

}  // namespace

struct BmpRowsState {
    FileHandle file;
    SourceStream stream;
    BmpRowKind kind = BmpRowKind::kCopied;
    unsigned bitCount = 0;
    size_t width = 0;
    bool topDown = false;
    MaskedPixels masks;  // kMasked16, kMasked32
    RleRows rle;         // kRle8, kRle4, kRle24
    HuffmanRows huffman;  // kHuffman
    EmbeddedPng png;      // kPng
    uint64_t pixelOffset = 0;
    size_t dataBytes = 0;  // of a row in the file, before its padding
    size_t stride = 0;     // of a row in the file, padded to a multiple of 4
    size_t outStride = 0;  // of a row handed out
    // The pixel data the file holds, from the pixel offset; unknown (-1)
    // until a pipe holding a top-down bitmap shows its end.
    int64_t heldBytes = -1;
    int64_t next = 0;  // the picture row the next strip starts at
    int64_t stripRows = 0;
    std::unique_ptr<uint8_t[]> raw;  // stripRows rows as the file holds them
    std::unique_ptr<uint8_t[]> out;  // stripRows rows as handed out

    explicit BmpRowsState(FILE* source) : file(source), stream(source) {}

    bool IsRle() const { return kind == BmpRowKind::kRle8 || kind == BmpRowKind::kRle4 || kind == BmpRowKind::kRle24; }
    // Rows whose codes lie at no fixed place: walked once, then decoded; or
    // decoded by libpng in order.
    bool IsEncoded() const { return IsRle() || kind == BmpRowKind::kHuffman || kind == BmpRowKind::kPng; }

    // The `n` encoded rows from `next` on into `out`: run-length and
    // Huffman rows are counted from the bottom, an embedded PNG's from the
    // top.
    int Decode(int64_t height, int64_t n, int16_t* errorCode) {
        const int64_t lowest = height - next - n;
        switch (kind) {
            case BmpRowKind::kPng: return png.Rows(next, n, out.get(), errorCode);
            case BmpRowKind::kHuffman: return huffman.Decode(&stream, lowest, n, out.get(), errorCode);
            default: return rle.Decode(&stream, lowest, n, out.get(), errorCode);
        }
    }

    // File rows that received at least one byte.
    int64_t HeldFileRows(int64_t height) const {
        if (IsRle()) return std::min(rle.RowsWithCodes(), height);
        if (kind == BmpRowKind::kHuffman) return std::min(huffman.RowsWithCodes(), height);
        if (kind == BmpRowKind::kPng) return height;  // the rows it lacks are decoded as zeros
        if (heldBytes < 0) return -1;
        if (stride == 0) return 0;
        const uint64_t rows = (static_cast<uint64_t>(heldBytes) + stride - 1) / stride;
        return rows < static_cast<uint64_t>(height) ? static_cast<int64_t>(rows) : height;
    }
};

void BmpRowsStateDeleter::operator()(BmpRowsState* state) const { delete state; }

namespace {

// A row's bytes in the file, before and after its padding to 4 bytes, and
// as handed out. False for a width no buffer can hold.
bool SetRowSizes(BmpRowsState* state, const BmpHeader& header, const BmpFormat& format) {
    int64_t bits = 0;
    int64_t outBytes = 0;
    if (!CheckedMul(header.width, header.bitCount, &bits) || !CheckedMul(header.width, format.bytesPerPixel, &outBytes))
        return false;
    const int64_t dataBytes = bits / 8 + (bits % 8 != 0);
    if (dataBytes > std::numeric_limits<int64_t>::max() - 3 ||
        static_cast<uint64_t>(dataBytes + 3) > std::numeric_limits<size_t>::max())
        return false;
    state->dataBytes = static_cast<size_t>(dataBytes);
    state->stride = static_cast<size_t>((dataBytes + 3) & ~int64_t{3});
    state->outStride = static_cast<size_t>(outBytes);
    return true;
}

// How much of the pixel data the file holds, up to `pixelBytes`: where a
// file ends, or, for a pipe holding a bottom-up bitmap, all of it read and
// kept now, since its top row comes last. A pipe holding a top-down bitmap
// shows its end only when read. False when the pipe's bytes could not be
// kept.
bool FindHeldBytes(BmpRowsState* state, int64_t pixelBytes) {
    SourceStream& source = state->stream;
    const uint64_t offset = state->pixelOffset;
    const uint64_t dataEnd =
        pixelBytes > 0 && offset > UINT64_MAX - static_cast<uint64_t>(pixelBytes) ? UINT64_MAX
                                                                                   : offset + static_cast<uint64_t>(pixelBytes);
    uint64_t end = 0;
    if (!source.FindEnd(offset, dataEnd, &end)) {
        if (state->topDown) return true;
        source.SeekTo(dataEnd);
        if (source.KeepFailed()) return false;
        end = source.Consumed();
    }
    const uint64_t held = end > offset ? end - offset : 0;
    state->heldBytes = static_cast<int64_t>(held < static_cast<uint64_t>(pixelBytes) ? held : pixelBytes);
    return true;
}

// The profile the header says the file embeds, read where it lies. A pipe
// passes its bytes once: a profile after the pixels of a top-down bitmap
// would have them all kept in memory to reach it, and is left out.
void ReadEmbeddedProfile(BmpRowsState* state, const BmpHeader& header, BmpRows* bmp) {
    SourceStream& source = state->stream;
    if (!source.CanSeek() && state->topDown && header.profileAt >= header.pixelOffset) {
        bmp->profileNote = "it follows the pixels of a pipe";
        return;
    }
    if (header.profileBytes > kMostProfileBytes) {
        bmp->profileNote = "it is larger than 8 MB";
        return;
    }
    ImageBlock profile = AllocateImageBlock(header.profileBytes, 1, 1, false);
    if (!profile) {
        bmp->profileNote = "there is no memory for it";
        return;
    }
    source.SeekTo(header.profileAt);
    if (source.Read(profile.get(), header.profileBytes) < header.profileBytes) {
        bmp->profileNote = "the file ends inside it";
        return;
    }
    bmp->profile = std::move(profile);
    bmp->profileBytes = header.profileBytes;
}

}  // namespace

int16_t OpenBmp(BmpRows* bmp, const char* path, int16_t* errorCode) {
    FileHandle file(OpenSource(path));
    if (!file) {
        bmp->openError = errno;
        return Fail(errorCode, BMP_ERROR_OPEN);
    }
    std::unique_ptr<BmpRowsState, BmpRowsStateDeleter> state(new (std::nothrow) BmpRowsState(file.get()));
    if (state == nullptr) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    file.release();
    SourceStream& source = state->stream;

    BmpHeader header;
    BmpFormat format;
    if (!ReadBmpHeader(&source, &header, errorCode)) return 0;
    if (!DecideBmpFormat(header, &format, errorCode)) {
        bmp->failure = DescribeUnreadKind(header);
        return 0;
    }

    // A negative height marks a top-down bitmap. Its magnitude must still fit
    // the record; INT32_MIN has no positive counterpart. A negative width or
    // colour count describes no buffer.
    if (header.height == std::numeric_limits<int32_t>::min()) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    const bool topDown = header.height < 0;
    const int32_t rows = topDown ? -header.height : header.height;
    if (!SetRowSizes(state.get(), header, format)) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    // An embedded stream's rows are as long as they are handed out.
    if (format.kind == BmpRowKind::kPng) state->stride = state->outStride;
    ImageBlock palette;
    if (format.type != IMAGE_RGB) {
        palette = AllocateImageBlock(format.paletteCount, 1, kQuadBytes, true);
        if (!palette) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    }
    state->kind = format.kind;
    state->bitCount = header.bitCount;
    state->width = static_cast<size_t>(header.width > 0 ? header.width : 0);
    state->topDown = topDown;
    if (format.kind == BmpRowKind::kMasked16 || format.kind == BmpRowKind::kMasked32)
        state->masks.Set(format.masks, header.bitCount);
    state->pixelOffset = header.pixelOffset;

    // A source that cannot seek keeps the pixel data it passes on the way to
    // the colour table, in case the rows begin before the table ends, and
    // everything after, for the passes after the first.
    int64_t pixelBytes = 0;
    if (!CheckedMul(static_cast<int64_t>(state->stride), rows, &pixelBytes))
        pixelBytes = std::numeric_limits<int64_t>::max();
    // Encoded rows take as many bytes as their codes do.
    if (state->IsEncoded()) pixelBytes = std::numeric_limits<int64_t>::max();
    source.KeepForReplay(header.pixelOffset, static_cast<uint64_t>(pixelBytes));
    // A profile is read in the order the file holds it, which a pipe needs:
    // before the colour table, between it and the pixels, or after them.
    const bool profile = header.embedsProfile && header.profileBytes > 0;
    const bool profileFirst = header.profileAt < static_cast<uint64_t>(header.tableStart);
    const bool profileBeforePixels = header.profileAt < header.pixelOffset;
    if (profile && profileFirst) ReadEmbeddedProfile(state.get(), header, bmp);
    if (format.type != IMAGE_RGB) ReadColourTable(&source, header, palette.get(), format.entriesToRead);
    if (profile && !profileFirst && profileBeforePixels) ReadEmbeddedProfile(state.get(), header, bmp);
    if (state->IsRle()) {
        if (!state->rle.Index(&source, header.pixelOffset, header.bitCount, header.width, rows, errorCode)) {
            bmp->failure = "run-length codes go above the top row";
            return 0;
        }
    } else if (format.kind == BmpRowKind::kPng) {
        if (!state->png.Open(&source, header.pixelOffset, header.width, &format.alpha, errorCode)) {
            bmp->failure = "its embedded PNG is interlaced, or libpng does not take it";
            return 0;
        }
    } else if (format.kind == BmpRowKind::kHuffman) {
        if (!state->huffman.Index(&source, header.pixelOffset, header.width, rows, errorCode)) {
            bmp->failure = "its rows hold bits that are no Huffman code";
            return 0;
        }
    } else if (!FindHeldBytes(state.get(), pixelBytes)) {
        return Fail(errorCode, BMP_ERROR_ALLOCATION);
    }
    if (profile && !profileBeforePixels) ReadEmbeddedProfile(state.get(), header, bmp);

    // A small picture needs no more buffer than its own rows.
    const size_t stride = state->stride > 0 ? state->stride : 1;
    int64_t stripRows = stride < kStripBytes ? static_cast<int64_t>(kStripBytes / stride) : 1;
    if (stripRows > rows) stripRows = rows > 0 ? rows : 1;
    state->stripRows = stripRows;

    bmp->type = format.type;
    bmp->bytesPerPixel = format.bytesPerPixel;
    bmp->width = header.width;
    bmp->height = rows;
    bmp->paletteCount = format.paletteCount;
    bmp->palette = std::move(palette);
    bmp->alpha = format.alpha;
    bmp->source = IdentifyOpenFile(state->file.get());
    bmp->state = std::move(state);
    return 1;
}

void GetHeldRows(const BmpRows* bmp, int64_t* begin, int64_t* end) {
    const BmpRowsState* state = bmp->state.get();
    const int64_t height = bmp->height;
    int64_t held = state->HeldFileRows(height);
    if (held < 0) held = state->next;  // a pipe's rows read so far
    // Rows are stored bottom-up unless the height was negative.
    *begin = state->topDown ? 0 : height - held;
    *end = state->topDown ? held : height;
}

namespace {

// Places `bytes` bytes of a file row (all of it, or what the file held) as
// a row handed out; the rest of that row is zeros.
void PlaceRow(const BmpRowsState& state, const uint8_t* in, size_t bytes, uint8_t* out) {
    size_t placed = bytes;
    switch (state.kind) {
        case BmpRowKind::kMasked16:
            state.masks.Expand16(in, bytes, out);
            placed = (bytes + 1) / 2 * kQuadBytes;
            break;
        case BmpRowKind::kMasked32:
            state.masks.Expand32(in, bytes, out);
            placed = (bytes + 3) / 4 * kQuadBytes;
            break;
        case BmpRowKind::kWide64:
            ExpandWide64(in, bytes, out);
            placed = (bytes + 7) / 8 * kQuadBytes;
            break;
        case BmpRowKind::kPacked:
            UnpackIndices(in, bytes, state.bitCount, state.width, out);
            placed = std::min(bytes * (8 / state.bitCount), state.width);
            break;
        default:
            std::memcpy(out, in, bytes);
            break;
    }
    if (placed < state.outStride) std::memset(out + placed, 0, state.outStride - placed);
}

bool AllocateStrip(BmpRowsState* state) {
    if (state->out != nullptr) return true;
    size_t rawBytes = 0;
    size_t outBytes = 0;
    if (!BlockSize(state->stripRows, static_cast<int64_t>(state->stride), 1, &rawBytes) ||
        !BlockSize(state->stripRows, static_cast<int64_t>(state->outStride), 1, &outBytes) ||
        outBytes == SIZE_MAX)
        return false;
    // Encoded rows are decoded from the codes straight into the strip.
    if (!state->IsEncoded()) state->raw.reset(new (std::nothrow) uint8_t[rawBytes > 0 ? rawBytes : 1]);
    // One byte more, so that a 24-bit pixel can be read four bytes at a time.
    state->out.reset(new (std::nothrow) uint8_t[outBytes + 1]);
    if ((state->raw == nullptr && !state->IsEncoded()) || state->out == nullptr) return false;
    state->out[outBytes] = 0;
    return true;
}

}  // namespace

int ReadBmpStrip(BmpRows* bmp, BmpStrip* strip, int16_t* errorCode) {
    BmpRowsState* state = bmp->state.get();
    if (state == nullptr) return Fail(errorCode, BMP_ERROR_GONE);  // closed
    const int64_t height = bmp->height;
    strip->firstRow = state->next;
    strip->rows = 0;
    strip->pixels = nullptr;
    if (state->next >= height) return 1;

    int64_t heldBegin = 0;
    int64_t heldEnd = height;  // a pipe holding a top-down bitmap: found below
    if (state->heldBytes >= 0 || state->stride == 0 || state->IsEncoded()) GetHeldRows(bmp, &heldBegin, &heldEnd);
    if (state->stride == 0) heldEnd = heldBegin;  // rows without bytes are never read
    if (state->next < heldBegin || state->next >= heldEnd) {
        // Rows the file never held, all at once.
        strip->rows = (state->next < heldBegin ? heldBegin : height) - state->next;
        state->next += strip->rows;
        return 1;
    }
    if (!AllocateStrip(state)) return Fail(errorCode, BMP_ERROR_ALLOCATION);

    int64_t n = heldEnd - state->next < state->stripRows ? heldEnd - state->next : state->stripRows;
    if (state->IsEncoded()) {
        if (!state->Decode(height, n, errorCode)) return 0;
        strip->rows = n;
        strip->pixels = state->out.get();
        state->next += n;
        return 1;
    }
    // The strip's rows lie one after another in the file, the other way
    // round unless the bitmap is top-down.
    const int64_t firstFileRow = state->topDown ? state->next : height - state->next - n;
    const uint64_t from = static_cast<uint64_t>(firstFileRow) * state->stride;
    uint64_t want = static_cast<uint64_t>(n) * state->stride;
    if (state->heldBytes >= 0 && want > static_cast<uint64_t>(state->heldBytes) - from)
        want = static_cast<uint64_t>(state->heldBytes) - from;
    state->stream.SeekTo(state->pixelOffset + from);
    const size_t got = state->stream.Read(state->raw.get(), static_cast<size_t>(want));
    if (got < want) {
        if (state->stream.KeepFailed()) return Fail(errorCode, BMP_ERROR_ALLOCATION);
        // A file read short where it held rows before has changed.
        if (state->heldBytes >= 0) return Fail(errorCode, BMP_ERROR_CHANGED);
        // A pipe ends here: the rows after it are the zeros of a short file.
        state->heldBytes = static_cast<int64_t>(from + got);
        n = static_cast<int64_t>((got + state->stride - 1) / state->stride);
        if (n == 0) return ReadBmpStrip(bmp, strip, errorCode);
    }
    for (int64_t i = 0; i < n; ++i) {
        const size_t at = static_cast<size_t>(i) * state->stride;
        const size_t available = got - at;
        const size_t bytes = available < state->dataBytes ? available : state->dataBytes;
        const int64_t row = state->topDown ? i : n - 1 - i;
        PlaceRow(*state, state->raw.get() + at, bytes, state->out.get() + static_cast<size_t>(row) * state->outStride);
    }
    strip->rows = n;
    strip->pixels = state->out.get();
    state->next += n;
    return 1;
}

std::string DescribeReadFailure(const BmpRows& bmp, int16_t code) {
    if (code == BMP_ERROR_OPEN && bmp.openError != 0) return std::strerror(bmp.openError);
    if (code == BMP_ERROR_UNSUPPORTED && !bmp.failure.empty()) return bmp.failure;
    const char* words = WordsOf(kBmpCodes, code);
    return words != nullptr ? words : "it could not be read";
}

int RestartBmpRows(BmpRows* bmp, int16_t* errorCode) {
    if (bmp->state == nullptr) return Fail(errorCode, BMP_ERROR_GONE);
    const SourceStream& stream = bmp->state->stream;
    if (stream.KeepFailed()) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    if (!stream.KeptAllSoFar()) return Fail(errorCode, BMP_ERROR_GONE);
    bmp->state->next = 0;
    return 1;
}

bool BmpRowsCanRestart(const BmpRows* bmp) {
    if (bmp->state == nullptr) return false;
    const SourceStream& stream = bmp->state->stream;
    return stream.CanSeek() || stream.KeepingAll();
}

int ReadSixteenBitsAsColours(BmpRows* bmp, int16_t* errorCode) {
    BmpRowsState* state = bmp->state.get();
    if (state == nullptr) return Fail(errorCode, BMP_ERROR_GONE);
    if (bmp->type != IMAGE_PAL16) return Fail(errorCode, BMP_ERROR_TYPE);
    if (!RestartBmpRows(bmp, errorCode)) return 0;
    size_t outStride = 0;
    if (!BlockSize(1, static_cast<int64_t>(state->width), kQuadBytes, &outStride))
        return Fail(errorCode, BMP_ERROR_ALLOCATION);
    state->kind = BmpRowKind::kMasked16;
    state->masks.Set(kMasks555, 16);
    state->outStride = outStride;
    state->out.reset();  // made again at the new row size
    bmp->type = IMAGE_RGB;
    bmp->bytesPerPixel = kQuadBytes;
    bmp->paletteCount = 0;
    bmp->palette.reset();
    return 1;
}

bool ValuesPastTable(const uint8_t* values, size_t count, int32_t entries) {
    if (entries >= 65536) return false;
    const unsigned limit = entries > 0 ? static_cast<unsigned>(entries) : 0;
    unsigned highest = 0;
    for (size_t i = 0; i < count; ++i) highest = std::max(highest, static_cast<unsigned>(values[2 * i] | values[2 * i + 1] << 8));
    return count > 0 && highest >= limit;
}

namespace {

// Whether the file ended before the last pixel of its last row, and then
// the rows it held (at least a byte of each). Padding left out after the
// last row's pixels is no pixel missing.
bool CutShort(const BmpRows* bmp, int64_t* held) {
    const BmpRowsState& state = *bmp->state;
    const int64_t height = bmp->height;
    if (height <= 0 || bmp->width <= 0) return false;
    bool cut = false;
    if (state.kind == BmpRowKind::kPng) return state.png.EndedBefore(height, held);
    if (state.IsRle()) {
        cut = state.rle.EndedEarly();
    } else if (state.kind == BmpRowKind::kHuffman) {
        cut = state.huffman.EndedEarly();
    } else {
        if (state.heldBytes < 0) return false;  // a pipe not read to its end
        const uint64_t whole = static_cast<uint64_t>(height - 1) * state.stride + state.dataBytes;
        cut = static_cast<uint64_t>(state.heldBytes) < whole;
    }
    if (cut) *held = state.HeldFileRows(height);
    return cut;
}

}  // namespace

void CloseBmp(BmpRows* bmp) {
    if (bmp->state == nullptr) return;
    int64_t held = 0;
    if (CutShort(bmp, &held)) bmp->rowsHeldWhenCut = held;
    bmp->state.reset();
}

void StopKeepingBmpRows(BmpRows* bmp) {
    if (bmp->state == nullptr) return;
    SourceStream& stream = bmp->state->stream;
    if (!stream.CanSeek() && bmp->state->topDown) stream.StopKeeping();
}
