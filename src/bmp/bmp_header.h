// A bitmap's headers: the file header, then an information header whose
// length says which of the variants Windows and OS/2 wrote it is, each read
// by one row of a table. What its fields make of the pixels is decided here
// too: the picture's type, and how a row is stored in the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bmp_masks.h"
#include "source_stream.h"

// The compression field's values.
constexpr uint32_t kBmpRgb = 0;
constexpr uint32_t kBmpRle8 = 1;
constexpr uint32_t kBmpRle4 = 2;
constexpr uint32_t kBmpBitFields = 3;  // Huffman 1-D in an OS/2 2.x file
constexpr uint32_t kBmpJpeg = 4;       // RLE24 in an OS/2 2.x file
constexpr uint32_t kBmpPng = 5;
constexpr uint32_t kBmpAlphaBitFields = 6;

constexpr int64_t kFileHeaderBytes = 14;

struct BmpHeader {
    uint32_t pixelOffset = 0;
    int32_t infoSize = 0;
    int32_t width = 0;
    int32_t height = 0;  // negative: rows stored top-down
    uint16_t bitCount = 0;
    uint32_t compression = 0;
    int32_t colourCount = 0;  // 0: as many as the bit count can index
    int64_t tableStart = 0;   // where the colour table starts
    int tableEntryBytes = 4;  // blue, green, red and a reserved byte; OS/2 1.x has no reserved byte
    bool os2 = false;         // an OS/2 header, whose compressions 3 and 4 are its own
    bool hasMasks = false;    // masks were read: the compression asks for bit fields
    ColourMasks masks;
    // A version-5 header's embedded colour profile (colour space "MBED"):
    // where it lies, from the start of the file, and its length. A linked
    // profile ("LINK", a file name) is never opened.
    bool embedsProfile = false;
    uint64_t profileAt = 0;
    uint32_t profileBytes = 0;
};

// Reads the file header, the information header and the masks that follow
// a 40-byte one. 1, or 0 with BMP_ERROR_NOT_BITMAP (a bad signature or a
// header cut short).
[[nodiscard]] int ReadBmpHeader(SourceStream* source, BmpHeader* header, int16_t* errorCode);

// How a row lies in the file.
enum class BmpRowKind : uint8_t {
    kCopied,    // handed out as stored: 8-bit indices, 16-bit indices, 24-bit triples, 32-bit quads
    kMasked16,  // 16-bit colours in bit masks, handed out as quads
    kMasked32,  // 32-bit colours in bit masks, handed out as quads
    kPacked,    // 1-, 2- or 4-bit indices, most significant first, handed out a byte each
    kRle8,      // run-length encoded 8-bit indices
    kRle4,      // run-length encoded 4-bit indices
    kRle24,     // run-length encoded blue, green, red triples (OS/2 2.x)
    kHuffman,   // 1-bit rows in T.4's modified Huffman code (OS/2 2.x), handed out a byte each
    kPng,       // an embedded PNG stream, handed out as quads
    kWide64,    // 64-bit fixed-point colour and alpha, handed out as quads
};

struct BmpFormat {
    int16_t type = 0;           // IMAGE_PAL8, IMAGE_PAL16 or IMAGE_RGB
    int16_t bytesPerPixel = 0;  // of a row handed out
    BmpRowKind kind = BmpRowKind::kCopied;
    int32_t paletteCount = 0;   // indexed types: the colour table's entries as the picture has them
    int64_t entriesToRead = 0;  // of those, the ones the file holds before the pixels
    ColourMasks masks;          // kMasked16, kMasked32
    bool alpha = false;         // the quads' fourth byte is an alpha channel
};

// What the header makes of the pixels: 1, or 0 with BMP_ERROR_UNSUPPORTED
// for a compression, bit count or masks the reader does not read.
[[nodiscard]] int DecideBmpFormat(const BmpHeader& header, BmpFormat* format, int16_t* errorCode);

// Why DecideBmpFormat refused the header, in words for the user.
std::string DescribeUnreadKind(const BmpHeader& header);
