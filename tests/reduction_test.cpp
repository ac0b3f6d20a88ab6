#include <gtest/gtest.h>
#include <png.h>

#include <map>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "picture_check.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

PngImage Convert(const TempDir& dir, const BmpSpec& bitmap) {
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    return ReadPng(dir / "pic.png");
}

// Number of distinct colours the picture is made of, fourth byte included.
size_t DistinctValues(const BmpSpec& bitmap) {
    std::map<uint32_t, int> seen;
    for (uint32_t v : bitmap.pixels) ++seen[v];
    return seen.size();
}

void ExpectFrequencyOrderedPalette(const PngImage& png, size_t used, const std::string& label) {
    ASSERT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE) << label;
    ASSERT_EQ(png.plte.size(), 768u) << label;
    std::vector<size_t> uses(256, 0);
    for (uint8_t index : png.pixels) ++uses[index];
    for (size_t i = 0; i < 256; ++i) {
        if (i < used) {
            EXPECT_GT(uses[i], 0u) << label << " entry " << i;
            if (i > 0) {
                EXPECT_GE(uses[i - 1], uses[i]) << label << " entry " << i;
            }
        } else {
            EXPECT_EQ(uses[i], 0u) << label << " entry " << i;
            EXPECT_EQ(png.plte[3 * i] | png.plte[3 * i + 1] | png.plte[3 * i + 2], 0) << label << " entry " << i;
        }
    }
}

// A picture made of a few colours with deliberately equal frequencies.
BmpSpec FewColours(int bitCount, uint32_t seed, int colours) {
    BmpSpec bitmap;
    bitmap.bitCount = bitCount;
    bitmap.width = 1 + Mix(seed) % 13;
    bitmap.height = 1 + Mix(seed + 1) % 11;
    std::vector<uint32_t> values;
    for (int c = 0; c < colours; ++c) {
        uint32_t v = Mix(seed * 31 + c);
        values.push_back(bitCount == 8 ? v % 256 : bitCount == 16 ? v % 65536
                                              : bitCount == 24 ? v & 0xFFFFFF : v);
    }
    if (bitCount <= 16) {
        bitmap.palette.resize(bitCount == 8 ? 256 : 300);
        for (size_t i = 0; i < bitmap.palette.size(); ++i) bitmap.palette[i] = Mix(seed + 7 * i) & 0xFFFFFF;
    }
    for (int32_t i = 0; i < bitmap.width * bitmap.height; ++i)
        bitmap.pixels.push_back(values[(i / 2) % values.size()]);  // pairs: many equal counts
    return bitmap;
}

}  // namespace

TEST(Reduction, EqualFrequenciesFollowTheSortOrder) {
    // Values 0..7 used 2, 5, 2, 0, 5, 1, 2, 0 times. Sorted with the 248 free
    // slots of the table, the used values come out as 4, 1, 2, 0, 6, 5.
    BmpSpec bitmap;
    bitmap.bitCount = 8;
    bitmap.width = 17;
    bitmap.height = 1;
    for (uint32_t i = 0; i < 8; ++i) bitmap.palette.push_back(0x010101 * (i + 1));
    bitmap.pixels = {0, 1, 1, 4, 2, 4, 6, 1, 5, 4, 4, 0, 1, 4, 2, 6, 1};
    TempDir dir;
    PngImage png = Convert(dir, bitmap);
    ASSERT_TRUE(png.ok);
    std::vector<uint8_t> plte(768, 0);
    const int order[6] = {4, 1, 2, 0, 6, 5};
    for (int i = 0; i < 6; ++i) plte[3 * i] = plte[3 * i + 1] = plte[3 * i + 2] = static_cast<uint8_t>(order[i] + 1);
    EXPECT_EQ(png.plte, plte);
    EXPECT_EQ(png.pixels, (std::vector<uint8_t>{3, 1, 1, 0, 2, 0, 4, 1, 5, 0, 0, 3, 1, 0, 2, 4, 1}));
}

TEST(Reduction, RandomPicturesKeepEveryPixelsColour) {
    TempDir dir;
    for (int bitCount : {8, 16, 24, 32}) {
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            for (int colours : {1, 2, 5, 40}) {
                const BmpSpec bitmap = FewColours(bitCount, seed * 100 + colours, colours);
                const std::string label = std::to_string(bitCount) + "-bit seed " + std::to_string(seed) +
                                          ", " + std::to_string(colours) + " colours";
                PngImage png = Convert(dir, bitmap);
                ExpectSamePicture(bitmap, dir / "pic.png", label);
                ExpectFrequencyOrderedPalette(png, DistinctValues(bitmap), label);
            }
        }
    }
}

TEST(Reduction, SixteenBitPicturesOfFewValuesNowConvert) {
    TempDir dir;
    BmpSpec bitmap = Picture(16, 5, 4, false, 3);
    bitmap.pixels[0] = 40000;  // far beyond the table: black
    PngImage png = Convert(dir, bitmap);
    ExpectSamePicture(bitmap, dir / "pic.png", "16-bit");
    ExpectFrequencyOrderedPalette(png, DistinctValues(bitmap), "16-bit");
}

TEST(Reduction, FourthByteSeparatesOtherwiseEqualColours) {
    TempDir dir;
    BmpSpec bitmap;
    bitmap.bitCount = 32;
    bitmap.width = 3;
    bitmap.height = 1;
    bitmap.pixels = {0x00102030, 0x01102030, 0x01102030};
    PngImage png = Convert(dir, bitmap);
    ASSERT_TRUE(png.ok);
    ExpectFrequencyOrderedPalette(png, 2, "fourth byte");
    EXPECT_EQ(png.pixels, (std::vector<uint8_t>{1, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(png.plte.begin(), png.plte.begin() + 6),
              (std::vector<uint8_t>{0x10, 0x20, 0x30, 0x10, 0x20, 0x30}));
}

TEST(Reduction, TrueColourOverTheLimitStaysRgb) {
    TempDir dir;
    for (int bitCount : {24, 32}) {
        BmpSpec bitmap = Picture(bitCount, 17, 16, true, 11);  // 272 distinct colours
        PngImage png = Convert(dir, bitmap);
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
        ExpectSamePicture(bitmap, dir / "pic.png", std::to_string(bitCount) + "-bit, 272 colours");
    }
}
