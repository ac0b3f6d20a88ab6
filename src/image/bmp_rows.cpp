#include "bmp_rows.h"

#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "bmp_masks.h"
#include "failure.h"
#include "size_math.h"
#include "source_stream.h"

namespace {

// Everything the reader needs lies in the first 50 bytes: the 14-byte file
// header and the first 36 bytes of the information header, up to and
// including the colour count.
constexpr size_t kHeaderBytes = 50;
constexpr int64_t kFileHeaderBytes = 14;
constexpr int32_t kFullColourTable = 256;
// Rows are read this many file bytes at a time, so that a picture takes a
// few dozen reads rather than one or two per row.
constexpr size_t kStripBytes = 128 * 1024;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int32_t ReadI32(const uint8_t* p) { return static_cast<int32_t>(ReadU32(p)); }

uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

struct BmpHeader {
    uint32_t pixelOffset;
    int32_t infoSize;
    int32_t width;
    int32_t height;
    uint16_t bitCount;
    uint32_t compression;
    int32_t colourCount;
};

BmpHeader ParseHeader(const uint8_t* h) {
    BmpHeader header;
    header.pixelOffset = ReadU32(h + 10);
    header.infoSize = ReadI32(h + 14);
    header.width = ReadI32(h + 18);
    header.height = ReadI32(h + 22);
    header.bitCount = ReadU16(h + 28);
    header.compression = ReadU32(h + 30);
    header.colourCount = ReadI32(h + 46);
    return header;
}

// A 16-bit bitmap with a colour table indexes it, like an 8-bit one. One
// without (colour count 0: what most tools write) holds 5-5-5 colours, read
// through the default masks.
bool IsDirectColour16(const BmpHeader& header) { return header.bitCount == 16 && header.colourCount == 0; }

int16_t TypeForHeader(const BmpHeader& header) {
    switch (header.bitCount) {
        case 8: return IMAGE_PAL8;
        case 16: return IsDirectColour16(header) ? IMAGE_RGB : IMAGE_PAL16;
        case 24:
        case 32: return IMAGE_RGB;
        default: return 0;
    }
}

// Rows are handed out as the file holds them, but for colours in bit masks,
// which become quads.
int16_t BytesPerPixelFor(int16_t type, const BmpHeader& header) {
    if (type == IMAGE_PAL8) return 1;
    if (type == IMAGE_PAL16) return 2;
    return header.bitCount == 24 ? 3 : kQuadBytes;
}

// The colour table starts right after the information header, whatever size
// that header declares. A size that would put it before the start of the file
// leaves the position where the header ended, as a failed relative seek would.
int64_t ColourTableStart(const BmpHeader& header) {
    int64_t start = kFileHeaderBytes + header.infoSize;
    return start >= 0 ? start : static_cast<int64_t>(kHeaderBytes);
}

// Number of colour-table entries to read. A colour count of 0 in an 8-bit file
// means the full 256-entry table, but only the entries that lie wholly before
// the pixel data are taken; the rest stay zero (black).
int64_t EntriesToRead(const BmpHeader& header, int16_t type) {
    if (type != IMAGE_PAL8 || header.colourCount != 0) return header.colourCount;
    int64_t room = (static_cast<int64_t>(header.pixelOffset) - ColourTableStart(header)) / kQuadBytes;
    if (room < 0) return 0;
    return room < kFullColourTable ? room : kFullColourTable;
}

void ReadColourTable(SourceStream* source, const BmpHeader& header, uint8_t* palette, int64_t entries) {
    if (entries == 0) return;
    source->SeekTo(static_cast<uint64_t>(ColourTableStart(header)));
    // Entries are blue, green, red, reserved; the reserved byte is not part of
    // the colour, so the fourth quad byte stays 0.
    size_t got = source->Read(palette, static_cast<size_t>(entries) * kQuadBytes);
    size_t touched = (got + kQuadBytes - 1) / kQuadBytes;
    for (size_t i = 0; i < touched; ++i) palette[i * kQuadBytes + kQuadFourth] = 0;
}

}  // namespace

struct BmpRowsState {
    FileHandle file;
    SourceStream stream;
    uint16_t bitCount = 0;
    bool topDown = false;
    bool masked = false;  // direct colour in bit masks, handed out as quads
    MaskedPixels masks;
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

    // File rows that received at least one byte.
    int64_t HeldFileRows(int64_t height) const {
        if (heldBytes < 0) return -1;
        if (stride == 0) return 0;
        const uint64_t rows = (static_cast<uint64_t>(heldBytes) + stride - 1) / stride;
        return rows < static_cast<uint64_t>(height) ? static_cast<int64_t>(rows) : height;
    }
};

void BmpRowsStateDeleter::operator()(BmpRowsState* state) const { delete state; }

int16_t OpenBmp(BmpRows* bmp, const char* path, int16_t* errorCode) {
    FileHandle file(OpenSource(path));
    if (!file) return Fail(errorCode, BMP_ERROR_OPEN);
    std::unique_ptr<BmpRowsState, BmpRowsStateDeleter> state(new (std::nothrow) BmpRowsState(file.get()));
    if (state == nullptr) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    file.release();
    SourceStream& source = state->stream;

    uint8_t raw[kHeaderBytes];
    const size_t got = source.Read(raw, sizeof raw);
    if (got < 2 || raw[0] != 'B' || raw[1] != 'M') return Fail(errorCode, BMP_ERROR_NOT_BITMAP);
    // A header cut short would otherwise become a picture made of zeros.
    if (got < kHeaderBytes) return Fail(errorCode, BMP_ERROR_NOT_BITMAP);

    const BmpHeader header = ParseHeader(raw);
    if (header.compression != 0) return Fail(errorCode, BMP_ERROR_UNSUPPORTED);
    const int16_t type = TypeForHeader(header);
    if (type == 0) return Fail(errorCode, BMP_ERROR_UNSUPPORTED);

    // A negative height marks a top-down bitmap. Its magnitude must still fit
    // the record; INT32_MIN has no positive counterpart. A negative width or
    // colour count describes no buffer.
    if (header.height == std::numeric_limits<int32_t>::min()) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    const bool topDown = header.height < 0;
    const int32_t rows = topDown ? -header.height : header.height;
    const int16_t bytesPerPixel = BytesPerPixelFor(type, header);
    const int64_t fileBytesPerPixel = header.bitCount / 8;
    int64_t dataBytes = 0;
    int64_t outBytes = 0;
    if (!CheckedMul(header.width, fileBytesPerPixel, &dataBytes) ||
        !CheckedMul(header.width, bytesPerPixel, &outBytes) || dataBytes > std::numeric_limits<int64_t>::max() - 3 ||
        static_cast<uint64_t>(dataBytes + 3) > std::numeric_limits<size_t>::max())
        return Fail(errorCode, BMP_ERROR_ALLOCATION);

    const int32_t paletteCount = type == IMAGE_PAL8 && header.colourCount == 0 ? kFullColourTable : header.colourCount;
    ImageBlock palette;
    if (type != IMAGE_RGB) {
        palette = AllocateImageBlock(paletteCount, 1, kQuadBytes, true);
        if (!palette) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    }

    state->bitCount = header.bitCount;
    state->topDown = topDown;
    state->masked = IsDirectColour16(header);
    if (state->masked) state->masks.Set(kMasks555);
    state->pixelOffset = header.pixelOffset;
    state->dataBytes = static_cast<size_t>(dataBytes);
    state->stride = static_cast<size_t>((dataBytes + 3) & ~int64_t{3});
    state->outStride = static_cast<size_t>(outBytes);

    // A source that cannot seek keeps the pixel data it passes on the way to
    // the colour table, in case the rows begin before the table ends, and
    // everything after, for the passes after the first.
    int64_t pixelBytes = 0;
    if (!CheckedMul(static_cast<int64_t>(state->stride), rows, &pixelBytes))
        pixelBytes = std::numeric_limits<int64_t>::max();
    source.KeepForReplay(header.pixelOffset, static_cast<uint64_t>(pixelBytes));
    if (type != IMAGE_RGB) ReadColourTable(&source, header, palette.get(), EntriesToRead(header, type));

    const uint64_t dataEnd = pixelBytes > 0 && header.pixelOffset > UINT64_MAX - static_cast<uint64_t>(pixelBytes)
                                 ? UINT64_MAX
                                 : header.pixelOffset + static_cast<uint64_t>(pixelBytes);
    uint64_t end = 0;
    if (source.FindEnd(header.pixelOffset, dataEnd, &end)) {
        const uint64_t held = end > state->pixelOffset ? end - state->pixelOffset : 0;
        state->heldBytes = static_cast<int64_t>(held < static_cast<uint64_t>(pixelBytes) ? held : pixelBytes);
    } else if (!topDown) {
        // The top row comes last: the whole pixel data is read, and kept,
        // before the first row can be handed out.
        source.SeekTo(dataEnd);
        if (source.KeepFailed()) return Fail(errorCode, BMP_ERROR_ALLOCATION);
        const uint64_t consumed = source.Consumed();
        const uint64_t held = consumed > header.pixelOffset ? consumed - header.pixelOffset : 0;
        state->heldBytes = static_cast<int64_t>(held < static_cast<uint64_t>(pixelBytes) ? held : pixelBytes);
    }

    // A small picture needs no more buffer than its own rows.
    const size_t stride = state->stride > 0 ? state->stride : 1;
    int64_t stripRows = stride < kStripBytes ? static_cast<int64_t>(kStripBytes / stride) : 1;
    if (stripRows > rows) stripRows = rows > 0 ? rows : 1;
    state->stripRows = stripRows;

    bmp->type = type;
    bmp->bytesPerPixel = bytesPerPixel;
    bmp->width = header.width;
    bmp->height = rows;
    bmp->paletteCount = paletteCount;
    bmp->palette = std::move(palette);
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
    if (state.masked) {
        state.masks.Expand16(in, bytes, out);
        placed = (bytes + 1) / 2 * kQuadBytes;
    } else {
        std::memcpy(out, in, bytes);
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
    state->raw.reset(new (std::nothrow) uint8_t[rawBytes > 0 ? rawBytes : 1]);
    // One byte more, so that a 24-bit pixel can be read four bytes at a time.
    state->out.reset(new (std::nothrow) uint8_t[outBytes + 1]);
    if (state->raw == nullptr || state->out == nullptr) return false;
    state->out[outBytes] = 0;
    return true;
}

}  // namespace

int ReadBmpStrip(BmpRows* bmp, BmpStrip* strip, int16_t* errorCode) {
    BmpRowsState* state = bmp->state.get();
    if (state == nullptr) return Fail(errorCode, BMP_ERROR_CHANGED);  // closed: its rows are gone
    const int64_t height = bmp->height;
    strip->firstRow = state->next;
    strip->rows = 0;
    strip->pixels = nullptr;
    if (state->next >= height) return 1;

    int64_t heldBegin = 0;
    int64_t heldEnd = height;  // a pipe holding a top-down bitmap: found below
    if (state->heldBytes >= 0 || state->stride == 0) GetHeldRows(bmp, &heldBegin, &heldEnd);
    if (state->stride == 0) heldEnd = heldBegin;  // rows without bytes are never read
    if (state->next < heldBegin || state->next >= heldEnd) {
        // Rows the file never held, all at once.
        strip->rows = (state->next < heldBegin ? heldBegin : height) - state->next;
        state->next += strip->rows;
        return 1;
    }
    if (!AllocateStrip(state)) return Fail(errorCode, BMP_ERROR_ALLOCATION);

    int64_t n = heldEnd - state->next < state->stripRows ? heldEnd - state->next : state->stripRows;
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

int RestartBmpRows(BmpRows* bmp) {
    if (bmp->state == nullptr || !bmp->state->stream.KeptAllSoFar()) return 0;
    bmp->state->next = 0;
    return 1;
}

bool BmpRowsCanRestart(const BmpRows* bmp) {
    if (bmp->state == nullptr) return false;
    const SourceStream& stream = bmp->state->stream;
    return stream.CanSeek() || stream.KeepingAll();
}

void CloseBmp(BmpRows* bmp) { bmp->state.reset(); }

void StopKeepingBmpRows(BmpRows* bmp) {
    if (bmp->state == nullptr) return;
    SourceStream& stream = bmp->state->stream;
    if (!stream.CanSeek() && bmp->state->topDown) stream.StopKeeping();
}
