#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "record.h"
#include "run_tool.h"
#include "size_math.h"

namespace {

// Both fields start at -1, a value no test expects, so a code that ReadBmp leaves unset cannot
// pass for a real one.
struct ReadOutcome {
    int16_t result = -1;
    int16_t code = -1;
};

// Uses the same file name on every call, so one directory serves a whole table of cases. The
// record belongs to the caller, who looks at its pixels after the outcome is known.
ReadOutcome ReadBytes(const TempDir& dir, const std::vector<uint8_t>& bytes, ImageData* image) {
    WriteFile(dir / "in.bmp", bytes);
    ReadOutcome outcome;
    outcome.result = ReadBmp(image, (dir / "in.bmp").c_str(), &outcome.code);
    return outcome;
}

// The pixels are listed top row first: 0 1 0 over 1 1 0. The two rows differ, so a picture read
// upside down is noticed. Three bytes a row also means one byte of padding in the file.
BmpSpec Small8() {
    BmpSpec bitmap;
    bitmap.bitCount = 8;
    bitmap.width = 3;
    bitmap.height = 2;
    bitmap.palette = {0x102030, 0x405060};
    bitmap.pixels = {0, 1, 0, 1, 1, 0};
    return bitmap;
}

// Depths above 16 lose the palette, because their pixels are colours themselves. A 16-bit picture
// keeps it: without masks its pixels are treated as indices into the table.
BmpSpec Small(int bitCount) {
    BmpSpec bitmap = Small8();
    bitmap.bitCount = bitCount;
    if (bitCount > 16) bitmap.palette.clear();
    return bitmap;
}

// A 3 x 2 bitmap with bit fields after its 40-byte header.
std::vector<uint8_t> Masked(int bitCount, std::vector<uint32_t> masks) {
    // The palette goes because the masks take the place right after the header. With 14 + 40 bytes
    // of headers they start at byte 54, and three masks end at byte 66.
    BmpSpec bitmap = Small(bitCount);
    bitmap.palette.clear();
    bitmap.compression = 3;
    bitmap.masks = std::move(masks);
    return BuildBmp(bitmap);
}

// A 3 x 2 RLE8 bitmap of these codes.
std::vector<uint8_t> Rle8(std::vector<uint8_t> codes, bool topDown = false) {
    // The codes describe the bottom row first. The spec keeps the pixels of Small8, but the codes
    // are what a compressed picture is read from.
    BmpSpec bitmap = Small8();
    bitmap.compression = 1;
    bitmap.topDown = topDown;
    bitmap.codes = std::move(codes);
    return BuildBmp(bitmap);
}

// A 3 x 2 OS/2 2.x bitmap of 1-bit rows in T.4's modified Huffman code.
std::vector<uint8_t> Huffman(std::vector<uint8_t> codes) {
    BmpSpec bitmap = Small8();
    bitmap.bitCount = 1;
    bitmap.infoSize = 64;
    bitmap.compression = 3;
    bitmap.codes = std::move(codes);
    return BuildBmp(bitmap);
}

}  // namespace

TEST(ReadBmp, RejectsWhatItCannotRead) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int16_t code;
    };
    const std::vector<uint8_t> valid8 = BuildBmp(Small8());
    const std::vector<uint8_t> masked565 = Masked(16, {0xF800, 0x07E0, 0x001F});
    BmpSpec version5 = Small(32);
    version5.infoSize = 124;
    const std::vector<uint8_t> v5 = BuildBmp(version5);
    const Case cases[] = {
        {"empty file", {}, 2},
        {"only B", {'B'}, 2},
        {"BA signature", WithU16(valid8, 0, 'B' | 'A' << 8), 2},
        // A white run of 4, then ten zeros and a one: no black code.
        {"a bit pattern that is no Huffman code", Huffman({0xB0, 0x02, 0x00}), 4},
        {"PNG file", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}, 2},
        {"header cut at 49 bytes", std::vector<uint8_t>(valid8.begin(), valid8.begin() + 49), 2},
        {"header cut at 20 bytes", std::vector<uint8_t>(valid8.begin(), valid8.begin() + 20), 2},
        {"0-bit", WithU16(valid8, kOffBitCount, 0), 4},
        {"3-bit", WithU16(valid8, kOffBitCount, 3), 4},
        {"embedded JPEG", WithU32(valid8, kOffCompression, 4), 4},
        {"embedded PNG", WithU32(valid8, kOffCompression, 5), 4},
        {"compression 7", WithU32(valid8, kOffCompression, 7), 4},
        {"RLE4 codes in an 8-bit file", WithU32(valid8, kOffCompression, 2), 4},
        {"RLE8 codes in a 4-bit file", WithU16(WithU32(valid8, kOffCompression, 1), kOffBitCount, 4), 4},
        {"bit fields of an 8-bit file", WithU32(Masked(8, {0xE0, 0x1C, 0x03}), kOffCompression, 3), 4},
        {"a mask with a gap", Masked(16, {0xF00F, 0x07E0, 0x0010}), 4},
        {"overlapping masks", Masked(16, {0xF800, 0x0FE0, 0x001F}), 4},
        {"a mask wider than the pixel", Masked(16, {0x1F0000, 0x07E0, 0x001F}), 4},
        {"masks cut short", std::vector<uint8_t>(masked565.begin(), masked565.begin() + 60), 2},
        {"version 5 header cut short", std::vector<uint8_t>(v5.begin(), v5.begin() + 100), 2},
        {"OS/2 2.x Huffman 1-D", WithU32(WithU32(valid8, kOffInfoSize, 64), kOffCompression, 3), 4},
        {"OS/2 2.x RLE24", WithU32(WithU32(valid8, kOffInfoSize, 64), kOffCompression, 4), 4},
        {"top-down RLE8", Rle8({1, 5, 0, 1}, true), 4},
        {"an RLE8 run above the top row", Rle8({0, 0, 0, 0, 1, 5, 0, 1}), 4},
        {"a delta above the top row, then a run", Rle8({0, 2, 0, 5, 1, 5, 0, 1}), 4},
        {"negative width", WithU32(valid8, kOffWidth, static_cast<uint32_t>(-3)), 100},
        {"height INT32_MIN", WithU32(valid8, kOffHeight, 0x80000000u), 100},
        {"negative colour count", WithU32(valid8, kOffColourCount, static_cast<uint32_t>(-1)), 100},
        {"negative colour count, 16-bit", WithU32(BuildBmp(Small(16)), kOffColourCount, 0x80000000u), 100},
        {"unrepresentable size", WithU32(WithU32(BuildBmp(Small(32)), kOffWidth, 0x7fffffff), kOffHeight, 0x7fffffff), 100},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ImageData image;
        ReadOutcome outcome = ReadBytes(dir, c.bytes, &image);
        EXPECT_EQ(outcome.result, 0) << c.name;
        EXPECT_EQ(outcome.code, c.code) << c.name;
        if (c.code == 100) {
            EXPECT_EQ(GetImageBits(&image), nullptr) << c.name;
            EXPECT_EQ(GetImagePalette(&image), nullptr) << c.name;
        }
    }
}

// Every kind of row the reader knows, each read into the record it makes:
// indices a byte each, or quads whose channels are scaled as v * 255 / max,
// rounded to nearest (512 of 1023 is 128).
TEST(ReadBmp, EveryKindOfRowGivesItsPixels) {
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        int16_t type;
        std::vector<uint8_t> bits;  // the record's pixels, top row first
    };
    auto indexed = [](int bitCount, std::vector<uint32_t> pixels) {
        BmpSpec bitmap = Small8();
        bitmap.bitCount = bitCount;
        bitmap.pixels = std::move(pixels);
        return BuildBmp(bitmap);
    };
    auto masked = [](int bitCount, uint32_t infoSize, uint32_t compression, std::vector<uint32_t> masks,
                     std::vector<uint32_t> pixels) {
        BmpSpec bitmap = Small(bitCount);
        bitmap.palette.clear();
        bitmap.infoSize = infoSize;
        bitmap.compression = compression;
        bitmap.masks = std::move(masks);
        bitmap.pixels = std::move(pixels);
        return BuildBmp(bitmap);
    };
    // Quads from 0xAARRGGBB values: the fourth byte is the alpha.
    auto quads = [](std::vector<uint32_t> argb) {
        std::vector<uint8_t> bytes;
        for (uint32_t v : argb) bytes.insert(bytes.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
        return bytes;
    };
    // A 3 x 2 picture of 64-bit pixels: `bottom` begins the bottom row, the
    // rest is zeros.
    auto wide64 = [](std::vector<uint8_t> bottom) {
        BmpSpec bitmap = Small(32);
        bitmap.bitCount = 64;
        bottom.resize(48, 0);
        bitmap.codes = bottom;
        return BuildBmp(bitmap);
    };
    auto rle24 = [](std::vector<uint8_t> codes) {
        BmpSpec bitmap = Small(24);
        bitmap.infoSize = 64;
        bitmap.compression = 4;
        bitmap.codes = std::move(codes);
        return BuildBmp(bitmap);
    };
    auto wideRle8 = [](std::vector<uint8_t> codes) {
        BmpSpec bitmap = Small8();
        bitmap.width = 16;
        bitmap.height = 1;
        bitmap.compression = 1;
        bitmap.codes = std::move(codes);
        return BuildBmp(bitmap);
    };
    auto rle4 = [](std::vector<uint8_t> codes) {
        BmpSpec bitmap = Small8();
        bitmap.bitCount = 4;
        bitmap.width = 8;
        bitmap.height = 1;
        bitmap.compression = 2;
        bitmap.codes = std::move(codes);
        return BuildBmp(bitmap);
    };
    BmpSpec core = Small8();
    core.infoSize = 12;
    core.colourCount.reset();
    BmpSpec os2 = Small8();
    os2.infoSize = 64;
    BmpSpec os2Short = Small8();
    os2Short.infoSize = 16;  // no compression and no colour count: the full table
    os2Short.palette.resize(256);
    const Case cases[] = {
        {"1-bit", indexed(1, {1, 0, 1, 0, 1, 1}), IMAGE_PAL8, {1, 0, 1, 0, 1, 1}},
        {"2-bit", indexed(2, {3, 2, 1, 0, 1, 2}), IMAGE_PAL8, {3, 2, 1, 0, 1, 2}},
        {"4-bit", indexed(4, {15, 0, 7, 8, 1, 14}), IMAGE_PAL8, {15, 0, 7, 8, 1, 14}},
        {"5-6-5 after a 40-byte header", masked(16, 40, 3, {0xF800, 0x07E0, 0x001F}, {0xF800, 0x07E0, 0x001F, 0x0821, 0, 0xFFFF}),
         IMAGE_RGB, quads({0xFF0000, 0x00FF00, 0x0000FF, 0x080408, 0, 0xFFFFFF})},
        {"4-4-4 in a version 3 header", masked(16, 56, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}, {0xF100, 0x0F20, 0x00F3, 0, 0, 0}),
         IMAGE_RGB, quads({0xFF110000, 0xFF2200, 0x00FF33, 0, 0, 0})},
        // 64-bit: linear fixed point with 1.0 at 8192, clamped, encoded with
        // the sRGB curve (0.5 is 188); alpha linear (0.5 is 128).
        {"64-bit fixed point", wide64({0, 0, 0x00, 0x20, 0x00, 0x10, 0x00, 0x20,  // blue 0, green 1.0, red 0.5, alpha 1.0
                                       0x9C, 0xFF, 0x28, 0x23, 1, 0, 0x00, 0x10}),  // -100, 9000, 1, 0.5
         IMAGE_RGB, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 188, 255, 0, 255, 0, 128, 0, 0, 0, 0}},
        // OS/2 2.x RLE24: runs of blue, green, red triples; an absolute run
        // of three (nine bytes and a pad byte), the end of the line, a run
        // of one and the end of the bitmap.
        {"RLE24", rle24({0, 3, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0, 0, 0, 1, 9, 8, 7, 0, 1}), IMAGE_RGB,
         {9, 8, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 0, 4, 5, 6, 0, 7, 8, 9, 0}},
        // Huffman 1-D: four fill bits and an end of line, white 1 (000111),
        // black 2 (11); then an end of line, white 0 (00110101), black 1
        // (010), white 2 (0111), and fill bits. White is index 0.
        {"Huffman 1-D", Huffman({0x00, 0x01, 0x1F, 0x00, 0x13, 0x54, 0xE0}), IMAGE_PAL8, {1, 0, 0, 0, 1, 1}},
        // A mask of 0 is a channel the pixels lack.
        {"5-0-5: no green", masked(16, 40, 3, {0x7C00, 0, 0x001F}, {0x7FFF, 0x03E0, 0x0C03, 0, 0, 0}),
         IMAGE_RGB, quads({0xFF00FF, 0, 0x190019, 0, 0, 0})},
        {"10-10-10 in a version 5 header", masked(32, 124, 3, {0x3FF00000, 0x000FFC00, 0x000003FF}, {0xE0080200, 0x3FF00000, 1, 0, 0, 0}),
         IMAGE_RGB, quads({0x808080, 0xFF0000, 0, 0, 0, 0})},
        {"alpha bit fields after a 40-byte header", masked(32, 40, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, {0xAA102030, 0, 0, 0, 0, 0}),
         IMAGE_RGB, quads({0xAA102030, 0, 0, 0, 0, 0})},
        // Bottom row: a run and an end of line. Top row: a delta, a run
        // of 1 and the end; the pixel the delta skips is index 0.
        {"RLE8 runs and a delta in a row", Rle8({2, 5, 0, 0, 0, 2, 1, 0, 1, 7, 0, 1}), IMAGE_PAL8, {0, 7, 0, 5, 5, 0}},
        // An absolute run of 3 (padded to a word), then a delta up a row.
        {"RLE8 absolute run, delta to the next row", Rle8({0, 3, 1, 2, 3, 0, 0, 2, 255, 1, 0, 1}), IMAGE_PAL8,
         {0, 0, 0, 1, 2, 3}},
        {"RLE8 codes ending early", Rle8({1, 9}), IMAGE_PAL8, {0, 0, 0, 9, 0, 0}},
        // Short runs in a wide row, a delta between them and the end of the
        // line after them: every pixel no code gives stays 0.
        {"RLE8 short runs and a delta in a wide row", wideRle8({1, 7, 0, 2, 3, 0, 2, 9, 0, 0, 0, 1}), IMAGE_PAL8,
         {7, 0, 0, 0, 9, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        // Runs past the row's end are clipped there, and the codes go on.
        {"RLE8 run past the row's end", Rle8({5, 5, 0, 1}), IMAGE_PAL8, {0, 0, 0, 5, 5, 5}},
        {"RLE8 absolute run past the row's end", Rle8({0, 5, 1, 2, 3, 4, 5, 0, 0, 1}), IMAGE_PAL8, {0, 0, 0, 1, 2, 3}},
        {"RLE8 codes after a clipped run", Rle8({5, 5, 0, 0, 2, 7, 0, 1}), IMAGE_PAL8, {7, 7, 0, 5, 5, 5}},
        // An absolute run the file's end cuts keeps the pixels it has.
        {"RLE8 absolute run without its pad byte", Rle8({0, 3, 5, 6, 7}), IMAGE_PAL8, {0, 0, 0, 5, 6, 7}},
        {"RLE8 absolute run cut inside", Rle8({0, 3, 5, 6}), IMAGE_PAL8, {0, 0, 0, 5, 6, 0}},
        // Some writers encode rows with their padding: those pixels are dropped.
        {"RLE8 runs into the row's padding", Rle8({4, 6, 0, 0, 0, 4, 1, 2, 3, 4, 0, 1}), IMAGE_PAL8, {1, 2, 3, 6, 6, 6}},
        {"RLE4 encoded and absolute runs", rle4({5, 0x1A, 0, 3, 0xAB, 0xC0, 0, 1}), IMAGE_PAL8, {1, 10, 1, 10, 1, 10, 11, 12}},
        {"OS/2 1.x header", BuildBmp(core), IMAGE_PAL8, {0, 1, 0, 1, 1, 0}},
        {"OS/2 2.x header", BuildBmp(os2), IMAGE_PAL8, {0, 1, 0, 1, 1, 0}},
        {"OS/2 2.x header of 16 bytes", BuildBmp(os2Short), IMAGE_PAL8, {0, 1, 0, 1, 1, 0}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        ImageData image;
        ASSERT_EQ(ReadBytes(dir, c.file, &image).result, 1) << c.name;
        EXPECT_EQ(image.type, c.type) << c.name;
        const uint8_t* bits = GetImageBits(&image);
        EXPECT_EQ(std::vector<uint8_t>(bits, bits + c.bits.size()), c.bits) << c.name;
    }
}

// A picture taller than the marks the reader keeps, so that a strip is
// decoded from a mark rows below it; deltas skip rows across a strip's
// lowest row and across marks. Every row comes out as its codes give it.
TEST(ReadBmp, RunLengthRowsOfATallPictureComeFromTheRightMarks) {
    constexpr int64_t kWidth = 5;
    constexpr int64_t kHeight = 20000;  // 3 rows a mark; strips of 16384 rows
    std::vector<uint8_t> expected(kWidth * kHeight, 0);  // top row first
    std::vector<uint8_t> codes;
    // Gives 1 to 251, so a coded pixel never looks like a skipped one, which is 0. The period does
    // not divide the strip height: 16384 % 251 is 69, so a row taken from one strip too far has
    // another value.
    auto value = [](int64_t row) { return static_cast<uint8_t>(row % 251 + 1); };
    int64_t row = 0;  // from the bottom
    int64_t column = 0;
    while (row < kHeight) {
        // Strips counted from the top put the lowest row of the upper one at 20000 - 16384 = 3616,
        // and the first delta jumps from 3614 to 3617 across it. The second goes from 9001 to 9004
        // across 9003, a multiple of the 3 rows a mark covers.
        if (row == 3614 || row == 9001) {
            codes.insert(codes.end(), {0, 2, 1, 3});  // right 1, up 3
            row += 3;
            // The delta moves right as well, so column 0 of the row it lands in stays 0 and the
            // run below has 4 pixels instead of 5.
            column = 1;
        }
        const int64_t count = kWidth - column;
        // The closing 0, 0 moves the position to the start of the next row. After the last row it
        // stands at row 20000, above the picture; that alone is no error, as no run follows.
        codes.insert(codes.end(), {static_cast<uint8_t>(count), value(row), 0, 0});
        // Rows are counted from the bottom in the codes but from the top in the record, hence the
        // flip.
        for (int64_t x = column; x < kWidth; ++x) expected[(kHeight - 1 - row) * kWidth + x] = value(row);
        ++row;
        column = 0;
    }
    codes.insert(codes.end(), {0, 1});
    BmpSpec bitmap = Small8();
    bitmap.width = kWidth;
    bitmap.height = kHeight;
    bitmap.compression = 1;
    bitmap.codes = codes;
    TempDir dir;
    ImageData image;
    ASSERT_EQ(ReadBytes(dir, BuildBmp(bitmap), &image).result, 1);
    const uint8_t* bits = GetImageBits(&image);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), bits));
}

// Colour tables of the smaller depths: a count of 0 is the whole table the
// depth can index; OS/2 1.x entries are three bytes.
TEST(ReadBmp, SmallDepthsAndOs2TablesHoldTheirEntries) {
    TempDir dir;
    BmpSpec fourBit = Small8();
    fourBit.bitCount = 4;
    // A 4-bit index reaches 16 colours, so a count of 0 must give 16 entries, not the 256 of an
    // 8-bit picture.
    fourBit.colourCount = 0;
    ImageData image;
    ASSERT_EQ(ReadBytes(dir, BuildBmp(fourBit), &image).result, 1);
    EXPECT_EQ(image.paletteCount, 16);
    BmpSpec core = Small8();
    core.infoSize = 12;
    ASSERT_EQ(ReadBytes(dir, BuildBmp(core), &image).result, 1);
    EXPECT_EQ(image.paletteCount, 256);
    const uint8_t* p = GetImagePalette(&image);
    // Three-byte entries are widened to four with a zero. The third entry, for which the spec has
    // no colour, must be zero as well.
    EXPECT_EQ(std::vector<uint8_t>(p, p + 12), (std::vector<uint8_t>{0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0, 0, 0, 0, 0}));
}

TEST(ReadBmp, MissingFileIsCodeOne) {
    TempDir dir;
    ImageData image;
    // Starts at 0 so that the 1 expected below can only come from ReadBmp.
    int16_t code = 0;
    EXPECT_EQ(ReadBmp(&image, (dir / "absent.bmp").c_str(), &code), 0);
    EXPECT_EQ(code, 1);
}

// The same two values are stored at both depths. From 32 bits the top byte arrives in the fourth
// byte of the quad (0xAA, 0x55); from 24 bits it is not in the file and must be 0.
TEST(ReadBmp, QuadsKeepTheFourthByteOnlyFrom32BitFiles) {
    TempDir dir;
    for (int bitCount : {24, 32}) {
        BmpSpec bitmap;
        bitmap.bitCount = bitCount;
        bitmap.width = 2;
        bitmap.pixels = {0xAA102030, 0x55405060};
        ImageData image;
        ASSERT_EQ(ReadBytes(dir, BuildBmp(bitmap), &image).result, 1);
        ASSERT_EQ(image.type, IMAGE_RGB);
        ASSERT_EQ(image.bytesPerPixel, 4);
        const uint8_t* q = GetImageBits(&image);
        const uint8_t fourth0 = bitCount == 32 ? 0xAA : 0;
        const uint8_t fourth1 = bitCount == 32 ? 0x55 : 0;
        const std::vector<uint8_t> expected = {0x30, 0x20, 0x10, fourth0, 0x60, 0x50, 0x40, fourth1};
        EXPECT_EQ(std::vector<uint8_t>(q, q + 8), expected) << bitCount;
    }
}

TEST(ReadBmp, ColourTableHoldsExactlyTheDeclaredEntries) {
    TempDir dir;
    BmpSpec bitmap = Small8();
    bitmap.palette = {0x010203, 0x040506, 0x070809, 0x0A0B0C};
    // The record must follow the header's count, not the room before the pixel data.
    bitmap.colourCount = 3;  // the fourth entry lies in the file but is not declared
    ImageData image;
    ASSERT_EQ(ReadBytes(dir, BuildBmp(bitmap), &image).result, 1);
    ASSERT_EQ(image.paletteCount, 3);
    const uint8_t* p = GetImagePalette(&image);
    const std::vector<uint8_t> expected = {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0};
    EXPECT_EQ(std::vector<uint8_t>(p, p + 12), expected);
}

// The table gets 256 entries, yet the file holds just 8 bytes of colours before the pixels.
// Reading on would turn pixel bytes, some of them 1, into colours.
TEST(ReadBmp, ZeroColourCountMeansFullTableUpToThePixelData) {
    TempDir dir;
    BmpSpec bitmap = Small8();
    bitmap.palette = {0x010203, 0x040506};
    bitmap.colourCount = 0;
    ImageData image;
    ASSERT_EQ(ReadBytes(dir, BuildBmp(bitmap), &image).result, 1);
    ASSERT_EQ(image.paletteCount, 256);
    const uint8_t* p = GetImagePalette(&image);
    EXPECT_EQ(p[0], 3);
    EXPECT_EQ(p[6], 4);
    // Entries from the pixel-data offset on are not colours: they stay zero.
    for (int i = 8; i < 256 * 4; ++i) ASSERT_EQ(p[i], 0) << "byte " << i;
}

TEST(ReadBmp, InformationHeaderSizePlacesTheColourTable) {
    TempDir dir;
    BmpSpec bitmap = Small8();
    // The colours start at 14 + 108 = 122 instead of 54. A table read at the fixed place would
    // show header bytes.
    bitmap.infoSize = 108;  // a version 4 header
    ImageData image;
    ASSERT_EQ(ReadBytes(dir, BuildBmp(bitmap), &image).result, 1);
    const uint8_t* p = GetImagePalette(&image);
    EXPECT_EQ(std::vector<uint8_t>(p, p + 8), (std::vector<uint8_t>{0x30, 0x20, 0x10, 0, 0x60, 0x50, 0x40, 0}));
    EXPECT_EQ(std::vector<uint8_t>(GetImageBits(&image), GetImageBits(&image) + 6),
              (std::vector<uint8_t>{0, 1, 0, 1, 1, 0}));
}

TEST(ReadBmp, RowsComeOutTopFirstInBothOrientations) {
    TempDir dir;
    for (bool topDown : {false, true}) {
        BmpSpec bitmap = Small(16);
        bitmap.topDown = topDown;
        bitmap.palette.resize(0x0B0D);  // every value within the table: indices
        bitmap.pixels = {0x0102, 0x0304, 0x0506, 0x0708, 0x090A, 0x0B0C};
        ImageData image;
        ASSERT_EQ(ReadBytes(dir, BuildBmp(bitmap), &image).result, 1);
        EXPECT_EQ(image.height, 2);
        const uint8_t* b = GetImageBits(&image);
        EXPECT_EQ(std::vector<uint8_t>(b, b + 12),
                  (std::vector<uint8_t>{2, 1, 4, 3, 6, 5, 8, 7, 0xA, 9, 0xC, 0xB}))
            << (topDown ? "top-down" : "bottom-up");
    }
}

TEST(ReadBmp, FileEndingInsideThePixelsLeavesZeros) {
    TempDir dir;
    BmpSpec bitmap = Small(24);
    bitmap.pixels = {0x111111, 0x222222, 0x333333, 0x444444, 0x555555, 0x666666};
    std::vector<uint8_t> file = BuildBmp(bitmap);
    // A row is 9 bytes of pixels and 3 of padding, and the top row is stored last. Taking 12 bytes
    // removes it; 5 more remove the padding and two bytes of the last pixel, which keeps a single
    // 0x66.
    file.resize(file.size() - 12 - 5);  // the top row and 2 bytes of the bottom row's last pixel
    ImageData image;
    ASSERT_EQ(ReadBytes(dir, file, &image).result, 1);
    const uint8_t* q = GetImageBits(&image);
    std::vector<uint8_t> top(q, q + 12);
    EXPECT_EQ(top, std::vector<uint8_t>(12, 0));
    std::vector<uint8_t> bottom(q + 12, q + 24);
    EXPECT_EQ(bottom, (std::vector<uint8_t>{0x44, 0x44, 0x44, 0, 0x55, 0x55, 0x55, 0, 0x66, 0, 0, 0}));
}

TEST(ReadBmp, HeaderOfExactlyFiftyBytesIsAnEmptyPicture) {
    TempDir dir;
    std::vector<uint8_t> file = BuildBmp(Small(24));
    // The colour count ends at byte 50, so what is missing is the last field of the 40-byte
    // header. One byte less is refused with code 2 in the table above.
    file.resize(50);
    ImageData image;
    ASSERT_EQ(ReadBytes(dir, file, &image).result, 1);
    const uint8_t* q = GetImageBits(&image);
    EXPECT_EQ(std::vector<uint8_t>(q, q + 24), std::vector<uint8_t>(24, 0));
}

// FreeImage reports whether there was something to free: 0 for a record left empty by a refused
// type, 1 for one with a block, even a block of no bytes. The 9 colours asked for with IMAGE_RGB
// are ignored.
TEST(ImageRecord, UnknownTypeAllocatesNothing) {
    ImageData image;
    EXPECT_EQ(InitImage(&image, 3, 4, 4, 4), 0);
    EXPECT_EQ(GetImageBits(&image), nullptr);
    EXPECT_EQ(GetImagePalette(&image), nullptr);
    EXPECT_EQ(FreeImage(&image), 0);

    ASSERT_EQ(InitImage(&image, IMAGE_RGB, 0, 0, 9), 1);
    EXPECT_NE(GetImageBits(&image), nullptr);  // a zero-size block still counts as present
    EXPECT_EQ(GetImagePalette(&image), nullptr);
    EXPECT_EQ(image.paletteCount, 0);
    EXPECT_EQ(FreeImage(&image), 1);
}

// The accepted product needs more than 32 bits. INT32_MAX * INT32_MAX * 4 is 2^64 - 2^34 + 4,
// which an unsigned 64-bit number could hold but a signed one cannot, so the limit tested is the
// signed one. INT64_MAX / 2 + 1 is 2^62, and doubling it passes the limit by exactly one.
TEST(SizeMath, RejectsNegativeAndOverflowingProducts) {
    size_t size = 0;
    EXPECT_TRUE(BlockSize(65535, 65535, 4, &size));
    EXPECT_EQ(size, 65535ull * 65535ull * 4ull);
    EXPECT_FALSE(BlockSize(-1, 1, 1, &size));
    EXPECT_FALSE(BlockSize(1, -1, 1, &size));
    EXPECT_FALSE(BlockSize(INT32_MAX, INT32_MAX, 4, &size));
    int64_t product = 0;
    EXPECT_FALSE(CheckedMul(INT64_MAX / 2 + 1, 2, &product));
    EXPECT_TRUE(CheckedMul(0, INT64_MAX, &product));
    EXPECT_EQ(product, 0);
}

// The same bitmap in the containers other programs leave it in: without its
// file header (a device-independent bitmap, as the clipboard holds it) and
// as the first bitmap of an OS/2 bitmap array, whose offsets count from the
// array's start. Each reads as the plain file does; a file that is neither
// is no bitmap.
TEST(ReadBmp, BitmapsWithoutAFileHeaderAndInArraysReadAsTheFile) {
    BmpSpec zeroCount = Small(4);
    zeroCount.palette.resize(16);
    zeroCount.colourCount = 0;
    BmpSpec fields = Small(16);
    fields.palette.clear();
    fields.compression = 3;
    fields.masks = {0xF800, 0x07E0, 0x001F};
    fields.pixels = {0xF800, 0x07E0, 0x001F, 0x0821, 0, 0xFFFF};
    BmpSpec core = Small8();
    core.infoSize = 12;
    core.colourCount.reset();
    core.palette.resize(256);  // its table is always full
    BmpSpec v5 = Small(32);
    v5.infoSize = 124;
    const std::pair<const char*, BmpSpec> kinds[] = {
        {"8-bit", Small8()}, {"4-bit, colour count 0", zeroCount}, {"24-bit", Small(24)},
        {"5-6-5 bit fields", fields}, {"OS/2 1.x", core}, {"version 5, 32-bit", v5},
    };
    TempDir dir;
    for (const auto& [name, bitmap] : kinds) {
        const std::vector<uint8_t> file = BuildBmp(bitmap);
        ImageData plain;
        ASSERT_EQ(ReadBytes(dir, file, &plain).result, 1) << name;
        const size_t bytes = ImagePixelCount(&plain) * static_cast<size_t>(plain.bytesPerPixel);
        const std::vector<uint8_t> expected(GetImageBits(&plain), GetImageBits(&plain) + bytes);

        static const uint8_t kArrayHeader[14] = {'B', 'A', 40};
        std::vector<uint8_t> array = file;
        array.insert(array.begin(), kArrayHeader, kArrayHeader + sizeof kArrayHeader);
        PutU32(&array, 14 + kOffPixelOffset, static_cast<uint32_t>(14 + (file[10] | file[11] << 8)));
        const std::pair<const char*, std::vector<uint8_t>> containers[] = {
            {"without a file header", std::vector<uint8_t>(file.begin() + 14, file.end())},
            {"in a bitmap array", array},
        };
        for (const auto& [container, bytesOf] : containers) {
            ImageData image;
            ASSERT_EQ(ReadBytes(dir, bytesOf, &image).result, 1) << name << ", " << container;
            EXPECT_EQ(image.type, plain.type) << name << ", " << container;
            EXPECT_EQ(image.paletteCount, plain.paletteCount) << name << ", " << container;
            EXPECT_EQ(std::vector<uint8_t>(GetImageBits(&image), GetImageBits(&image) + bytes), expected)
                << name << ", " << container;
            if (plain.paletteCount > 0) {
                EXPECT_EQ(0, std::memcmp(GetImagePalette(&image), GetImagePalette(&plain),
                                         static_cast<size_t>(plain.paletteCount) * kQuadBytes))
                    << name << ", " << container;
            }
        }
    }
    // Neither: a length no information header has, one without a plane, or
    // an array whose first entry is not a bitmap.
    const std::vector<uint8_t> small8 = BuildBmp(Small8());
    const std::vector<uint8_t> headerless(small8.begin() + 14, small8.end());
    std::vector<uint8_t> oddLength = headerless;
    PutU32(&oddLength, 0, 41);
    std::vector<uint8_t> noPlane = headerless;
    PutU16(&noPlane, 12, 0);
    std::vector<uint8_t> arrayOfIcons = {'B', 'A', 40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 'C', 'I'};
    arrayOfIcons.resize(80, 0);
    for (const auto& bytes : {oddLength, noPlane, arrayOfIcons}) {
        ImageData image;
        EXPECT_EQ(ReadBytes(dir, bytes, &image).code, 2);
    }
}
