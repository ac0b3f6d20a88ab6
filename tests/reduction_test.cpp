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

// The tool reports success with exit status 1. A failure is recorded with EXPECT because an ASSERT
// cannot be used in a function that returns a value; the test goes on with whatever ReadPng makes
// of the file.
PngImage Convert(const TempDir& dir, const BmpSpec& bitmap) {
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    return ReadPng(dir / "pic.png");
}

// Number of distinct colours the picture is made of, fourth byte included.
size_t DistinctValues(const BmpSpec& bitmap) {
    // Counts pixel values, not visible colours: two indices with the same colour, or two indices
    // beyond the table, count as two, just as they take two palette entries.
    std::map<uint32_t, int> seen;
    for (uint32_t v : bitmap.pixels) ++seen[v];
    return seen.size();
}

// The PLTE chunk must have its full 256 entries, 768 bytes. The first ones, as many as the picture
// has values, are in use with counts that do not rise; the rest are unused and black.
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
    // Values may coincide, above all at 8 bits, and a small picture may not reach them all. The
    // number of colours is thus an upper bound, and callers count the real number with
    // DistinctValues.
    for (int c = 0; c < colours; ++c) {
        uint32_t v = Mix(seed * 31 + c);
        values.push_back(bitCount == 8 ? v % 256 : bitCount == 16 ? v % 65536
                                              : bitCount == 24 ? v & 0xFFFFFF : v);
    }
    if (bitCount <= 16) {
        // A 16-bit value can go up to 65535 while the table has 300 entries, so many of those
        // pixels lie beyond it and take part in the test as black.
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
    // Two ties matter here: 1 and 4 are used five times, and 0, 2 and 6 twice. The expected order
    // within a tie is not that of the indices, so replacing the sort by another one can change the
    // files written.
    bitmap.bitCount = 8;
    bitmap.width = 17;
    bitmap.height = 1;
    // Value i gets the grey i + 1, so value 0 is not black and differs from the zeros of unused
    // entries.
    for (uint32_t i = 0; i < 8; ++i) bitmap.palette.push_back(0x010101 * (i + 1));
    bitmap.pixels = {0, 1, 1, 4, 2, 4, 6, 1, 5, 4, 4, 0, 1, 4, 2, 6, 1};
    TempDir dir;
    PngImage png = Convert(dir, bitmap);
    ASSERT_TRUE(png.ok);
    std::vector<uint8_t> plte(768, 0);
    const int order[6] = {4, 1, 2, 0, 6, 5};
    for (int i = 0; i < 6; ++i) plte[3 * i] = plte[3 * i + 1] = plte[3 * i + 2] = static_cast<uint8_t>(order[i] + 1);
    EXPECT_EQ(png.plte, plte);
    // Pixels are renumbered by the place of their value in the order: 4 becomes 0, 1 stays 1, 0
    // becomes 3 and 5 becomes 5.
    EXPECT_EQ(png.pixels, (std::vector<uint8_t>{3, 1, 1, 0, 2, 0, 4, 1, 5, 0, 0, 3, 1, 0, 2, 4, 1}));
}

TEST(Reduction, RandomPicturesKeepEveryPixelsColour) {
    TempDir dir;
    for (int bitCount : {8, 16, 24, 32}) {
        for (uint32_t seed = 1; seed <= 6; ++seed) {
            for (int colours : {1, 2, 5, 40}) {
                // The seed differs for each pair of seed and colour number, such as 205 for seed 2
                // with 5 colours, while the four depths share it and so get pictures of the same
                // size.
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

// A 16-bit picture indexes its colour table while its values stay within
// it; one value past it makes the table a display hint, as other readers
// take it, and every pixel a 5-5-5 colour.
TEST(Reduction, SixteenBitPicturesOfFewValuesNowConvert) {
    TempDir dir;
    BmpSpec bitmap = Picture(16, 5, 4, false, 3);
    for (uint32_t& v : bitmap.pixels) v %= 6;
    PngImage png = Convert(dir, bitmap);
    ExpectSamePicture(bitmap, dir / "pic.png", "16-bit");
    ExpectFrequencyOrderedPalette(png, DistinctValues(bitmap), "16-bit");
    bitmap.pixels[7] = 40000;  // far past the table
    png = Convert(dir, bitmap);
    ExpectSamePicture(bitmap, dir / "pic.png", "16-bit, a value past the table");
    EXPECT_EQ(PngColourAt(png, 2, 1), 0x3A1000u) << "40000 is 5-5-5 red 7, green 2 (the top bit unused)";
}

// The two values differ in the fourth byte alone, which a palette entry cannot hold. They keep
// separate entries with equal colours, and the one used twice comes first.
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

// 17 * 16 pixels of different colours are 16 more than a palette can index.
TEST(Reduction, TrueColourOverTheLimitStaysRgb) {
    TempDir dir;
    for (int bitCount : {24, 32}) {
        BmpSpec bitmap = Picture(bitCount, 17, 16, true, 11);  // 272 distinct colours
        PngImage png = Convert(dir, bitmap);
        EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
        ExpectSamePicture(bitmap, dir / "pic.png", std::to_string(bitCount) + "-bit, 272 colours");
    }
}

// A file that ends early leaves the rest of the picture zero. Those zeros are
// counted without being read; the PNG must be byte for byte the one written
// for the same file with the zeros spelled out.
TEST(Reduction, PixelsAFileNeverHeldCountAsTheZerosTheyAre) {
    struct Case {
        const char* name;
        BmpSpec bitmap;
        int rowsHeld;       // whole rows in the file before the cut
        size_t extraBytes;  // bytes of the next row
    };
    auto repeating = [](int bitCount, int32_t width, int32_t height, bool topDown) {
        // Five colours, each more frequent than the zeros a cut leaves, so
        // that the zeros' place in the palette depends on the tie-breaks.
        BmpSpec bitmap = Picture(bitCount, width, height, topDown, 40);
        const uint32_t values[5] = {0x102030, 0x0000FF, 0x00FF00, 0xFF0000, 0x000101};
        // Neither branch yields 0, so zeros in the picture come from the cut alone. At 16 bits and
        // below the values are the indices 1 to 5.
        for (size_t i = 0; i < bitmap.pixels.size(); ++i)
            bitmap.pixels[i] = bitCount <= 16 ? 1 + i % 5 : values[i % 5];
        return bitmap;
    };
    BmpSpec exactly256 = Picture(24, 16, 17, true, 41);  // 256 colours, then a row cut away
    // The first 16 rows hold the values 1 to 256 once each, and the 17th repeats 1 to 16. With
    // that row cut away its zeros are one colour too many for a palette.
    for (size_t i = 0; i < exactly256.pixels.size(); ++i) exactly256.pixels[i] = 1 + i % 256;
    const Case cases[] = {
        {"8-bit bottom-up", repeating(8, 8, 6, false), 5, 3},
        {"8-bit top-down", repeating(8, 8, 6, true), 4, 0},
        {"16-bit bottom-up", repeating(16, 8, 6, false), 5, 6},
        {"16-bit top-down", repeating(16, 8, 6, true), 2, 0},
        {"24-bit bottom-up", repeating(24, 8, 6, false), 5, 7},
        {"24-bit top-down", repeating(24, 8, 6, true), 5, 0},
        {"32-bit bottom-up", repeating(32, 8, 6, false), 3, 8},
        {"32-bit top-down", repeating(32, 8, 6, true), 5, 4},
        {"24-bit, no pixel held", repeating(24, 8, 6, false), 0, 0},
        {"24-bit, many colours, bottom-up", Picture(24, 20, 20, false, 42), 10, 5},
        {"24-bit, many colours, top-down", Picture(24, 20, 20, true, 43), 10, 0},
        {"32-bit, many colours, bottom-up", Picture(32, 30, 12, false, 44), 11, 0},
        {"the zeros are the 257th colour", exactly256, 16, 0},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::vector<uint8_t> full = BuildBmp(c.bitmap);
        const size_t stride = (static_cast<size_t>(c.bitmap.width) * c.bitmap.bitCount / 8 + 3) & ~size_t{3};
        // The file size less the pixel rows is where the pixels start; the bytes held are added to
        // it. For the first case that is 5 * 8 + 3 = 43 of 48 bytes. With 7 extra bytes at 24 bits
        // the cut falls inside the third pixel.
        const size_t cut = full.size() - stride * c.bitmap.height + stride * c.rowsHeld + c.extraBytes;
        std::vector<uint8_t> zeros = full;
        // Same length as the full file, with zeros from the cut to the end, so here the reader
        // finds the bytes that cut.bmp lacks.
        std::fill(zeros.begin() + cut, zeros.end(), 0);
        WriteFile(dir / "cut.bmp", std::vector<uint8_t>(full.begin(), full.begin() + cut));
        WriteFile(dir / "zeros.bmp", zeros);
        ASSERT_EQ(RunMorvalin({"cut.bmp"}, dir.path()).exitStatus, 1) << c.name;
        ASSERT_EQ(RunMorvalin({"zeros.bmp"}, dir.path()).exitStatus, 1) << c.name;
        EXPECT_EQ(ReadFile(dir / "cut.png"), ReadFile(dir / "zeros.png")) << c.name;
        // Two files that are equally broken would also compare equal, so one of them is decoded as
        // well.
        EXPECT_TRUE(ReadPng(dir / "cut.png").ok) << c.name;
    }
}
