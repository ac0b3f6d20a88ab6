#include "bmp_header.h"

#include "bmp_codes.h"
#include "failure.h"
#include "image.h"

namespace {

uint32_t ReadU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
int32_t ReadI32(const uint8_t* p) { return static_cast<int32_t>(ReadU32(p)); }
uint16_t ReadU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The fields of the 40-byte header, which every later Windows header and
// OS/2 2.x's begin with: `info` is the information header.
void ParseInfoHeader(const uint8_t* info, BmpHeader* header) {
    header->width = ReadI32(info + 4);
    header->height = ReadI32(info + 8);
    header->bitCount = ReadU16(info + 14);
    header->compression = ReadU32(info + 16);
    header->colourCount = ReadI32(info + 32);
}

// The colour space of a version-5 header that carries its profile.
constexpr uint32_t kProfileEmbedded = 0x4D424544;  // "MBED"

// The 124-byte header: the 40-byte fields, and where an embedded profile
// lies (its offset counted from the start of this header).
void ParseV5Header(const uint8_t* info, BmpHeader* header) {
    ParseInfoHeader(info, header);
    header->embedsProfile = ReadU32(info + 56) == kProfileEmbedded;
    header->profileAt = uint64_t{ReadU32(info + 112)};  // from the header's start, made absolute by the caller
    header->profileBytes = ReadU32(info + 116);
}

void ParseOs2Header(const uint8_t* info, BmpHeader* header) {
    ParseInfoHeader(info, header);
    header->os2 = true;
}

// OS/2 1.x: 16-bit width and height, rows always bottom-up, no compression,
// colour-table entries of three bytes.
void ParseCoreHeader(const uint8_t* info, BmpHeader* header) {
    header->width = ReadU16(info + 4);
    header->height = ReadU16(info + 6);
    header->bitCount = ReadU16(info + 10);
    header->tableEntryBytes = 3;
    header->os2 = true;
}

// One row per information header the reader knows, by its length.
struct HeaderVariant {
    int32_t length;   // 0: any other length
    int32_t longest;  // the row stands for lengths from `length` to this
    // Bytes of the information header its fields lie in (no more than the
    // header holds, but in the last row); fields past them read as 0.
    size_t fieldBytes;
    void (*parse)(const uint8_t* info, BmpHeader* header);
    // Where the colour masks lie in the header; 0: after it, and only a
    // 40-byte header has them there.
    size_t masksAt;
};

constexpr HeaderVariant kHeaderVariants[] = {
    {12, 12, 12, ParseCoreHeader, 0},      // OS/2 1.x BITMAPCOREHEADER
    {40, 40, 36, ParseInfoHeader, 0},      // BITMAPINFOHEADER; masks after it
    {52, 52, 52, ParseInfoHeader, 40},     // BITMAPV2INFOHEADER: red, green and blue masks
    {56, 56, 56, ParseInfoHeader, 40},     // BITMAPV3INFOHEADER: and alpha
    {108, 108, 108, ParseInfoHeader, 40},  // BITMAPV4HEADER
    {124, 124, 124, ParseV5Header, 40},    // BITMAPV5HEADER: and the colour profile
    // OS/2 2.x: 64 bytes, or any length from 16 on that keeps its first
    // fields; those it leaves out are 0.
    {16, 64, 36, ParseOs2Header, 0},
    // Any other length: the 40-byte header's fields at their places, as the
    // reader has always taken them, and no masks.
    {0, 0, 36, ParseInfoHeader, 0},
};

const HeaderVariant& VariantFor(int32_t length) {
    for (const HeaderVariant& variant : kHeaderVariants)
        if (variant.length <= length && length <= variant.longest) return variant;
    return kHeaderVariants[sizeof kHeaderVariants / sizeof *kHeaderVariants - 1];
}

bool AsksForMasks(const BmpHeader& header) {
    return !header.os2 && (header.compression == kBmpBitFields || header.compression == kBmpAlphaBitFields);
}

// Before the information header: a bitmap file's header ("BM"); an OS/2
// bitmap array's ("BA") and then its first bitmap's file header; or nothing,
// for a device-independent bitmap as the clipboard holds it.
constexpr size_t kArrayHeaderBytes = 14;
// The longest information header the table knows, and what precedes it.
constexpr size_t kMostHeaderBytes = kArrayHeaderBytes + kFileHeaderBytes + 124;

bool IsInfoHeaderLength(uint32_t length) {
    for (uint32_t known : {12u, 40u, 52u, 56u, 64u, 108u, 124u})
        if (length == known) return true;
    return false;
}

// Whether a header without a file header before it reads as a bitmap: one
// plane, a bit count and compression a bitmap can have, and a size.
bool IsPlausibleBitmap(const BmpHeader& header, const uint8_t* info) {
    const uint16_t planes = ReadU16(info + (header.infoSize == 12 ? 8 : 12));
    bool depth = false;
    for (uint16_t bits : {1, 2, 4, 8, 16, 24, 32, 64}) depth = depth || header.bitCount == bits;
    return planes == 1 && depth && header.compression <= kBmpAlphaBitFields && header.width > 0 && header.height != 0;
}

// A bitmap without a file header has its pixels right after the colour
// table: the entries its colour count declares, or the full table of a
// depth of 8 bits or fewer.
uint32_t PixelsAfterTable(const BmpHeader& header) {
    uint64_t entries = header.colourCount > 0 ? static_cast<uint64_t>(header.colourCount) : 0;
    if (entries == 0 && header.bitCount <= 8) entries = uint64_t{1} << header.bitCount;
    const uint64_t end = static_cast<uint64_t>(header.tableStart) + entries * static_cast<uint64_t>(header.tableEntryBytes);
    return end < UINT32_MAX ? static_cast<uint32_t>(end) : UINT32_MAX;
}

}  // namespace

int ReadBmpHeader(SourceStream* source, BmpHeader* header, int16_t* errorCode) {
    uint8_t raw[kMostHeaderBytes + 16] = {};
    size_t got = source->Read(raw, 4);
    // Where the information header starts, after what precedes it.
    size_t infoAt = 0;
    if (got >= 2 && raw[0] == 'B' && raw[1] == 'M')
        infoAt = kFileHeaderBytes;
    else if (got >= 2 && raw[0] == 'B' && raw[1] == 'A')
        infoAt = kArrayHeaderBytes + kFileHeaderBytes;
    else if (got < 4 || !IsInfoHeaderLength(ReadU32(raw)))
        return Fail(errorCode, BMP_ERROR_NOT_BITMAP);
    const size_t lengthEnd = infoAt + 4;
    if (got < lengthEnd) got += source->Read(raw + got, lengthEnd - got);
    if (got < lengthEnd) return Fail(errorCode, BMP_ERROR_NOT_BITMAP);
    // An array's first bitmap follows the array's header; its offsets count
    // from the start of the file, as a lone bitmap's do.
    if (infoAt > kFileHeaderBytes && (raw[kArrayHeaderBytes] != 'B' || raw[kArrayHeaderBytes + 1] != 'M'))
        return Fail(errorCode, BMP_ERROR_NOT_BITMAP);
    *header = BmpHeader();
    // The file header's last field. Read at a fixed place for each of the
    // two layouts: clang 15 and later mistake a read at `raw + infoAt - 4`,
    // where infoAt may be 0 on another path, for one before the array
    // (UndefinedBehaviorSanitizer's object-size check).
    if (infoAt == kFileHeaderBytes)
        header->pixelOffset = ReadU32(raw + kFileHeaderBytes - 4);
    else if (infoAt > 0)
        header->pixelOffset = ReadU32(raw + kArrayHeaderBytes + kFileHeaderBytes - 4);
    header->infoSize = ReadI32(raw + infoAt);
    const HeaderVariant& variant = VariantFor(header->infoSize);
    size_t fieldBytes = variant.fieldBytes;
    if (variant.length != 0 && static_cast<size_t>(header->infoSize) < fieldBytes)
        fieldBytes = static_cast<size_t>(header->infoSize);
    // A header cut short would otherwise become a picture made of zeros.
    const size_t fieldsEnd = infoAt + fieldBytes;
    got += source->Read(raw + lengthEnd, fieldsEnd - lengthEnd);
    if (got < fieldsEnd) return Fail(errorCode, BMP_ERROR_NOT_BITMAP);
    variant.parse(raw + infoAt, header);
    header->profileAt += infoAt;
    if (infoAt == 0 && !IsPlausibleBitmap(*header, raw)) return Fail(errorCode, BMP_ERROR_NOT_BITMAP);

    // The colour table starts right after the information header, whatever
    // size it declares. A size that would put it before the start of the
    // file leaves the position where the fields ended, as a failed relative
    // seek would.
    const int64_t start = static_cast<int64_t>(infoAt) + static_cast<int64_t>(header->infoSize);
    header->tableStart = start >= 0 ? start : static_cast<int64_t>(fieldsEnd);

    if (variant.length != 0 && AsksForMasks(*header)) {
        header->hasMasks = true;
        const uint8_t* masks = raw + infoAt + variant.masksAt;
        // Headers of 56 bytes and more hold an alpha mask after the three.
        bool alphaMask = variant.masksAt != 0 && fieldBytes >= variant.masksAt + 16;
        if (variant.masksAt == 0) {
            // After a 40-byte header, in the colour table's place: red,
            // green, blue, and alpha with compression 6.
            const size_t masksStart = infoAt + 40;
            alphaMask = header->compression == kBmpAlphaBitFields;
            const size_t maskBytes = alphaMask ? 16 : 12;
            got += source->Read(raw + fieldsEnd, masksStart + maskBytes - fieldsEnd);
            if (got < masksStart + maskBytes) return Fail(errorCode, BMP_ERROR_NOT_BITMAP);
            masks = raw + masksStart;
            header->tableStart += static_cast<int64_t>(maskBytes);
        }
        header->masks = ColourMasks{ReadU32(masks), ReadU32(masks + 4), ReadU32(masks + 8),
                                    alphaMask ? ReadU32(masks + 12) : 0};
    }
    if (infoAt == 0) header->pixelOffset = PixelsAfterTable(*header);
    return 1;
}

namespace {

// One run of bits, or none: a mask of 0 is a channel the pixels lack.
bool IsContiguous(uint32_t mask) {
    if (mask == 0) return true;
    while ((mask & 1) == 0) mask >>= 1;
    return (mask & (mask + 1)) == 0;
}

// Masks the reader can scale: each channel a run of bits within the pixel,
// or absent, no two sharing a bit.
bool MasksAreReadable(const ColourMasks& masks, uint16_t bitCount) {
    const uint32_t pixel = bitCount == 32 ? 0xFFFFFFFFu : (1u << bitCount) - 1;
    uint32_t taken = 0;
    for (uint32_t mask : {masks.red, masks.green, masks.blue, masks.alpha}) {
        if (!IsContiguous(mask) || (mask & ~pixel) != 0 || (mask & taken) != 0) return false;
        taken |= mask;
    }
    return true;
}

// The colour table of a picture whose indices are at most `bits` wide: a
// colour count of 0 means the full table, of which only the entries that lie
// wholly before the pixel data are taken; the rest stay black. Entries past
// the full table no index reaches: they are neither kept nor read, however
// many the count declares.
void IndexedTable(const BmpHeader& header, int bits, BmpFormat* format) {
    const int64_t full = int64_t{1} << bits;
    if (header.colourCount != 0) {
        const int64_t count = header.colourCount < full ? header.colourCount : full;
        format->paletteCount = static_cast<int32_t>(count);
        format->entriesToRead = count;
        return;
    }
    format->paletteCount = static_cast<int32_t>(full);
    const int64_t room = (static_cast<int64_t>(header.pixelOffset) - header.tableStart) / header.tableEntryBytes;
    format->entriesToRead = room < 0 ? 0 : room < full ? room : full;
}

int DecideUncompressed(const BmpHeader& header, BmpFormat* format) {
    switch (header.bitCount) {
        case 1:
        case 2:
        case 4:
            *format = BmpFormat{IMAGE_PAL8, 1, BmpRowKind::kPacked, 0, 0, {}};
            IndexedTable(header, header.bitCount, format);
            return 1;
        case 8:
            *format = BmpFormat{IMAGE_PAL8, 1, BmpRowKind::kCopied, 0, 0, {}};
            IndexedTable(header, 8, format);
            return 1;
        case 16:
            // With a colour table the pixels index it, like 8-bit ones;
            // without (what most tools write) they are 5-5-5 colours.
            if (header.colourCount != 0) {
                *format = BmpFormat{IMAGE_PAL16, 2, BmpRowKind::kCopied, 0, 0, {}};
                IndexedTable(header, 16, format);
                return 1;
            }
            *format = BmpFormat{IMAGE_RGB, kQuadBytes, BmpRowKind::kMasked16, 0, 0, kMasks555};
            return 1;
        case 24: *format = BmpFormat{IMAGE_RGB, 3, BmpRowKind::kCopied, 0, 0, {}}; return 1;
        case 32: *format = BmpFormat{IMAGE_RGB, kQuadBytes, BmpRowKind::kCopied, 0, 0, {}}; return 1;
        case 64: *format = BmpFormat{IMAGE_RGB, kQuadBytes, BmpRowKind::kWide64, 0, 0, {}, true}; return 1;
        default: return 0;
    }
}

}  // namespace

int DecideBmpFormat(const BmpHeader& header, BmpFormat* format, int16_t* errorCode) {
    const uint32_t compression = header.compression;
    if (compression == kBmpRgb) {
        if (!DecideUncompressed(header, format)) return Fail(errorCode, BMP_ERROR_UNSUPPORTED);
        return 1;
    }
    // Run-length encoded rows follow one another bottom-up: a top-down
    // picture of them is no bitmap Windows defines.
    const bool bottomUp = header.height >= 0;
    if (compression == kBmpRle8 && header.bitCount == 8 && bottomUp) {
        *format = BmpFormat{IMAGE_PAL8, 1, BmpRowKind::kRle8, 0, 0, {}};
        IndexedTable(header, 8, format);
        return 1;
    }
    if (compression == kBmpRle4 && header.bitCount == 4 && bottomUp) {
        *format = BmpFormat{IMAGE_PAL8, 1, BmpRowKind::kRle4, 0, 0, {}};
        IndexedTable(header, 4, format);
        return 1;
    }
    // The stream's own header says what its pixels are; the bitmap's bit
    // count is 0.
    if (compression == kBmpPng && !header.os2) {
        *format = BmpFormat{IMAGE_RGB, kQuadBytes, BmpRowKind::kPng, 0, 0, {}};
        return 1;
    }
    if (compression == kBmpBitFields && header.os2 && header.bitCount == 1 && bottomUp) {
        *format = BmpFormat{IMAGE_PAL8, 1, BmpRowKind::kHuffman, 0, 0, {}};
        IndexedTable(header, 1, format);
        return 1;
    }
    if (compression == kBmpJpeg && header.os2 && header.bitCount == 24 && bottomUp) {
        *format = BmpFormat{IMAGE_RGB, 3, BmpRowKind::kRle24, 0, 0, {}};
        return 1;
    }
    if (header.hasMasks && (header.bitCount == 16 || header.bitCount == 32) &&
        MasksAreReadable(header.masks, header.bitCount)) {
        const BmpRowKind kind = header.bitCount == 16 ? BmpRowKind::kMasked16 : BmpRowKind::kMasked32;
        *format = BmpFormat{IMAGE_RGB, kQuadBytes, kind, 0, 0, header.masks, header.masks.alpha != 0};
        return 1;
    }
    return Fail(errorCode, BMP_ERROR_UNSUPPORTED);
}

std::string DescribeUnreadKind(const BmpHeader& header) {
    const std::string bits = std::to_string(header.bitCount) + " bits per pixel";
    const uint32_t compression = header.compression;
    if (compression == kBmpRgb) return bits + " is no depth a bitmap has";
    if (compression == kBmpJpeg && !header.os2) return "an embedded JPEG is not read";
    if ((compression == kBmpRle8 || compression == kBmpRle4) && header.height < 0)
        return "run-length rows stored top-down are no bitmap Windows defines";
    if (header.hasMasks && (header.bitCount == 16 || header.bitCount == 32))
        return "its bit-field masks overlap, have gaps or are wider than the pixel";
    return "compression " + std::to_string(compression) + " with " + bits + " is not read";
}
