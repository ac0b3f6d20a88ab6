#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "record.h"
#include "run_tool.h"
#include "size_math.h"

namespace {

struct ReadOutcome {
    int16_t result = -1;
    int16_t code = -1;
};

ReadOutcome ReadBytes(const TempDir& dir, const std::vector<uint8_t>& bytes, ImageData* image) {
    WriteFile(dir / "in.bmp", bytes);
    ReadOutcome outcome;
    outcome.result = ReadBmp(image, (dir / "in.bmp").c_str(), &outcome.code);
    return outcome;
}

BmpSpec Small8() {
    BmpSpec bitmap;
    bitmap.bitCount = 8;
    bitmap.width = 3;
    bitmap.height = 2;
    bitmap.palette = {0x102030, 0x405060};
    bitmap.pixels = {0, 1, 0, 1, 1, 0};
    return bitmap;
}

BmpSpec Small(int bitCount) {
    BmpSpec bitmap = Small8();
    bitmap.bitCount = bitCount;
    if (bitCount > 16) bitmap.palette.clear();
    return bitmap;
}

}  // namespace

TEST(ReadBmp, RejectsWhatItCannotRead) {
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        int16_t code;
    };
    const std::vector<uint8_t> valid8 = BuildBmp(Small8());
    const Case cases[] = {
        {"empty file", {}, 2},
        {"only B", {'B'}, 2},
        {"BA signature", WithU16(valid8, 0, 'B' | 'A' << 8), 2},
        {"PNG file", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13}, 2},
        {"header cut at 49 bytes", std::vector<uint8_t>(valid8.begin(), valid8.begin() + 49), 2},
        {"header cut at 20 bytes", std::vector<uint8_t>(valid8.begin(), valid8.begin() + 20), 2},
        {"8-bit RLE", WithU32(valid8, kOffCompression, 1), 4},
        {"16-bit bit fields", WithU32(BuildBmp(Small(16)), kOffCompression, 3), 4},
        {"32-bit bit fields", WithU32(BuildBmp(Small(32)), kOffCompression, 3), 4},
        {"1-bit", WithU16(valid8, kOffBitCount, 1), 4},
        {"4-bit", WithU16(valid8, kOffBitCount, 4), 4},
        {"0-bit", WithU16(valid8, kOffBitCount, 0), 4},
        {"compression tested before bit count", WithU16(WithU32(valid8, kOffCompression, 2), kOffBitCount, 8), 4},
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

TEST(ReadBmp, MissingFileIsCodeOne) {
    TempDir dir;
    ImageData image;
    int16_t code = 0;
    EXPECT_EQ(ReadBmp(&image, (dir / "absent.bmp").c_str(), &code), 0);
    EXPECT_EQ(code, 1);
}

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
    bitmap.colourCount = 3;  // the fourth entry lies in the file but is not declared
    ImageData image;
    ASSERT_EQ(ReadBytes(dir, BuildBmp(bitmap), &image).result, 1);
    ASSERT_EQ(image.paletteCount, 3);
    const uint8_t* p = GetImagePalette(&image);
    const std::vector<uint8_t> expected = {3, 2, 1, 0, 6, 5, 4, 0, 9, 8, 7, 0};
    EXPECT_EQ(std::vector<uint8_t>(p, p + 12), expected);
}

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
    file.resize(50);
    ImageData image;
    ASSERT_EQ(ReadBytes(dir, file, &image).result, 1);
    const uint8_t* q = GetImageBits(&image);
    EXPECT_EQ(std::vector<uint8_t>(q, q + 24), std::vector<uint8_t>(24, 0));
}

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
