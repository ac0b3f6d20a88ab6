#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "image.h"
#include "progress.h"
#include "platform.h"
#include "size_math.h"
#include "source_stream.h"

namespace {

// Everything the reader needs lies in the first 50 bytes: the 14-byte file
// header and the first 36 bytes of the information header, up to and
// including the colour count.
constexpr size_t kHeaderBytes = 50;
constexpr int64_t kFileHeaderBytes = 14;
constexpr int32_t kFullColourTable = 256;

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<FILE, FileCloser>;

uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

int32_t ReadI32(const uint8_t* p) { return static_cast<int32_t>(ReadU32(p)); }

uint16_t ReadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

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
// without (colour count 0: what most tools write) holds 5-5-5 colours.
bool IsDirectColour16(const BmpHeader& header) {
    return header.bitCount == 16 && header.colourCount == 0;
}

int16_t TypeForHeader(const BmpHeader& header) {
    switch (header.bitCount) {
        case 8: return IMAGE_PAL8;
        case 16: return IsDirectColour16(header) ? IMAGE_RGB : IMAGE_PAL16;
        case 24:
        case 32: return IMAGE_RGB;
        default: return 0;
    }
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
    int64_t room = (static_cast<int64_t>(header.pixelOffset) - ColourTableStart(header)) /
                   kQuadBytes;
    if (room < 0) return 0;
    return room < kFullColourTable ? room : kFullColourTable;
}

void ReadColourTable(SourceStream* source, const BmpHeader& header, ImageData* image,
                     int64_t entries) {
    if (entries == 0) return;
    source->SeekTo(static_cast<uint64_t>(ColourTableStart(header)));
    uint8_t* palette = GetImagePalette(image);
    // Entries are blue, green, red, reserved; the reserved byte is not part of
    // the colour, so the fourth quad byte stays 0.
    size_t got = source->Read(palette, static_cast<size_t>(entries) * kQuadBytes);
    size_t touched = (got + kQuadBytes - 1) / kQuadBytes;
    for (size_t i = 0; i < touched; ++i) palette[i * kQuadBytes + kQuadFourth] = 0;
}

// Spreads `bytes` bytes of blue-green-red triples over quads whose fourth
// byte stays 0. A last, incomplete triple keeps the bytes it has.
void ExpandRow(const uint8_t* in, size_t bytes, uint8_t* out) {
    const size_t whole = bytes / 3;
    size_t x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Four bytes at a time with the fourth masked off, while that fourth byte
    // still lies inside the row.
    for (; x + 1 < whole; ++x) {
        uint32_t quad;
        std::memcpy(&quad, in + 3 * x, sizeof quad);
        quad &= 0x00FFFFFFu;
        std::memcpy(out + kQuadBytes * x, &quad, sizeof quad);
    }
#endif
    for (; x < whole; ++x) {
        out[kQuadBytes * x + kQuadBlue] = in[3 * x];
        out[kQuadBytes * x + kQuadGreen] = in[3 * x + 1];
        out[kQuadBytes * x + kQuadRed] = in[3 * x + 2];
    }
    for (size_t i = 0; i < bytes % 3; ++i) out[kQuadBytes * whole + i] = in[3 * whole + i];
}

// A 5-bit channel scaled to 8 bits, v * 255 / 31 rounded down.
struct Channel5To8 {
    uint8_t value[32];
    constexpr Channel5To8() : value() {
        for (int v = 0; v < 32; ++v) value[v] = static_cast<uint8_t>(v * 255 / 31);
    }
};
constexpr Channel5To8 kChannel5To8;

// Turns `bytes` bytes of little-endian 5-5-5 pixels (bits 14-10 red, 9-5
// green, 4-0 blue, the top bit unused) into quads whose fourth byte is 0. A
// last pixel cut in half keeps the byte it has.
void Expand555Row(const uint8_t* in, size_t bytes, uint8_t* out) {
    const size_t pixels = (bytes + 1) / 2;
    for (size_t x = 0; x < pixels; ++x) {
        const unsigned v = in[2 * x] | (2 * x + 1 < bytes ? in[2 * x + 1] << 8 : 0);
        out[kQuadBytes * x + kQuadBlue] = kChannel5To8.value[v & 31];
        out[kQuadBytes * x + kQuadGreen] = kChannel5To8.value[(v >> 5) & 31];
        out[kQuadBytes * x + kQuadRed] = kChannel5To8.value[(v >> 10) & 31];
    }
}

// Rows are read this many bytes at a time, so that a picture takes a few
// dozen reads rather than one or two per row.
constexpr size_t kChunkBytes = 128 * 1024;

// Bytes of one row of pixel data in the file, padded to a multiple of 4.
uint64_t FileRowStride(const BmpHeader& header, int64_t width) {
    const uint64_t dataBytes = static_cast<uint64_t>(width) * (header.bitCount / 8);
    return (dataBytes + 3) & ~static_cast<uint64_t>(3);
}

// Reads the rows into the zero-filled pixel buffer and returns how many file
// rows received at least one byte, or -1 when no buffer could be had. A file
// that ends early keeps the zeros of everything it did not hold, so reading
// simply stops at the first short read: nothing later in the file can be
// reached anyway.
int64_t ReadRows(SourceStream* source, const BmpHeader& header, bool topDown, ImageData* image) {
    const int64_t width = image->width;
    const int64_t rows = image->height;
    const int64_t fileBytesPerPixel = header.bitCount / 8;
    const size_t dataBytes = static_cast<size_t>(width * fileBytesPerPixel);
    const size_t stride = static_cast<size_t>(FileRowStride(header, width));
    const size_t outStride = static_cast<size_t>(width * image->bytesPerPixel);
    const bool expand = header.bitCount == 24 || IsDirectColour16(header);
    // Without rows, or with rows of width 0, there is nothing to read, and
    // no buffer should be sized by a width that describes no pixels.
    if (rows == 0 || stride == 0) return 0;

    uint8_t* bits = GetImageBits(image);
    // Rows are stored bottom-up unless the height was negative.
    auto rowAt = [&](int64_t k) {
        return bits + static_cast<size_t>(topDown ? k : rows - 1 - k) * outStride;
    };

    if (!expand && stride > kChunkBytes) {
        // Rows this long go straight into the picture: no buffer as large as
        // a row is needed, and one row takes only a couple of reads anyway.
        uint8_t padding[4];
        for (int64_t k = 0; k < rows; ++k) {
            const size_t got = source->Read(rowAt(k), dataBytes);
            if (got < dataBytes) return k + (got > 0 ? 1 : 0);
            const size_t skip = stride - dataBytes;
            if (source->Read(padding, skip) < skip) return k + 1;
            AddProgress(1);
        }
        return rows;
    }

    // A small picture needs no more buffer than its own rows.
    int64_t chunkRows = stride < kChunkBytes ? static_cast<int64_t>(kChunkBytes / stride) : 1;
    if (chunkRows > rows) chunkRows = rows;
    const size_t chunkBytes = static_cast<size_t>(chunkRows) * stride;
    std::unique_ptr<uint8_t[]> chunk(new (std::nothrow) uint8_t[chunkBytes]);
    if (!chunk) return -1;

    // Places `bytes` bytes of a file row (all of it, or what the file held).
    auto place = [&](const uint8_t* in, size_t bytes, int64_t k) {
        if (header.bitCount == 16 && expand)
            Expand555Row(in, bytes, rowAt(k));
        else if (expand)
            ExpandRow(in, bytes, rowAt(k));
        else
            std::memcpy(rowAt(k), in, bytes);
    };
    for (int64_t k = 0; k < rows; k += chunkRows) {
        const int64_t n = rows - k < chunkRows ? rows - k : chunkRows;
        const size_t want = static_cast<size_t>(n) * stride;
        const size_t got = source->Read(chunk.get(), want);
        const int64_t full = static_cast<int64_t>(got / stride);
        for (int64_t i = 0; i < full; ++i) place(chunk.get() + i * stride, dataBytes, k + i);
        AddProgress(static_cast<uint64_t>(full));
        if (got < want) {
            const size_t rest = got % stride;
            if (rest > 0) place(chunk.get() + full * stride, rest < dataBytes ? rest : dataBytes, k + full);
            return k + full + (rest > 0 ? 1 : 0);
        }
    }
    return rows;
}

// Records which pixels the file filled: the first `reached` rows of the file,
// which lie at the bottom of the buffer unless the bitmap is top-down.
void RecordFilledRows(ImageData* image, bool topDown, int64_t reached) {
    const size_t width = static_cast<size_t>(image->width > 0 ? image->width : 0);
    const size_t rows = static_cast<size_t>(image->height > 0 ? image->height : 0);
    const size_t filled = static_cast<size_t>(reached);
    image->filledBegin = topDown ? 0 : (rows - filled) * width;
    image->filledEnd = topDown ? filled * width : rows * width;
}

int16_t Fail(int16_t* errorCode, int16_t code) {
    if (errorCode != nullptr) *errorCode = code;
    return 0;
}

int16_t FailAllocation(ImageData* image, int16_t* errorCode) {
    FreeImage(image);
    return Fail(errorCode, BMP_ERROR_ALLOCATION);
}

}  // namespace

int16_t ReadBmp(ImageData* image, const char* path, int16_t* errorCode) {
    FileHandle file(OpenSource(path));
    if (!file) return Fail(errorCode, BMP_ERROR_OPEN);
    SourceStream source(file.get());

    uint8_t raw[kHeaderBytes];
    size_t got = source.Read(raw, sizeof raw);
    if (got < 2 || raw[0] != 'B' || raw[1] != 'M') return Fail(errorCode, BMP_ERROR_NOT_BITMAP);
    // A header cut short would otherwise become a picture made of zeros.
    if (got < kHeaderBytes) return Fail(errorCode, BMP_ERROR_NOT_BITMAP);

    const BmpHeader header = ParseHeader(raw);
    if (header.compression != 0) return Fail(errorCode, BMP_ERROR_UNSUPPORTED);
    const int16_t type = TypeForHeader(header);
    if (type == 0) return Fail(errorCode, BMP_ERROR_UNSUPPORTED);

    // A negative height marks a top-down bitmap. Its magnitude must still fit
    // the record; INT32_MIN has no positive counterpart.
    const bool topDown = header.height < 0;
    if (header.height == std::numeric_limits<int32_t>::min())
        return Fail(errorCode, BMP_ERROR_ALLOCATION);
    const int32_t rows = topDown ? -header.height : header.height;

    const int64_t entries = EntriesToRead(header, type);
    const int32_t paletteCount =
        type == IMAGE_PAL8 && header.colourCount == 0 ? kFullColourTable : header.colourCount;
    // A negative width or colour count makes InitImage's checked sizes fail,
    // which shows up below as a missing buffer: code 100.
    if (!InitImage(image, type, header.width, rows, paletteCount))
        return Fail(errorCode, BMP_ERROR_TYPE);

    if (GetImageBits(image) == nullptr) return FailAllocation(image, errorCode);
    // A source that cannot seek keeps the pixel data it passes on the way to
    // the colour table, in case the rows begin before the table ends.
    int64_t pixelBytes = 0;
    if (!CheckedMul(static_cast<int64_t>(FileRowStride(header, header.width)), rows, &pixelBytes))
        pixelBytes = std::numeric_limits<int64_t>::max();
    source.KeepForReplay(header.pixelOffset, static_cast<uint64_t>(pixelBytes));

    if (type != IMAGE_RGB) {
        if (GetImagePalette(image) == nullptr) return FailAllocation(image, errorCode);
        ReadColourTable(&source, header, image, entries);
    }
    source.SeekTo(header.pixelOffset);
    source.StopKeeping();
    StartProgress(static_cast<uint64_t>(rows));
    const int64_t reached = ReadRows(&source, header, topDown, image);
    if (reached < 0) return FailAllocation(image, errorCode);
    // Rows the file did not hold are read as soon as it ends.
    StartProgress(static_cast<uint64_t>(rows));
    AddProgress(static_cast<uint64_t>(rows));
    RecordFilledRows(image, topDown, reached);
    image->source = IdentifyOpenFile(file.get());
    return 1;
}
