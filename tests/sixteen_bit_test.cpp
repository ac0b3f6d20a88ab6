// 16-bit bitmaps: with a colour table their pixels index it; without one
// (colour count 0, what most tools write) they are 5-5-5 colours, checked
// pixel for pixel against the rule that scales them.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "bmp_builder.h"
#include "picture_check.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

// A 5-5-5 pixel's red, green and blue bytes, each channel scaled as
// v * 255 / 31 rounded to nearest, as browsers and the public test suites'
// references read it (Pillow rounds down).
std::string Expected555(const BmpSpec& bitmap) {
    std::string rgb;
    for (uint32_t v : bitmap.pixels)
        for (int shift : {10, 5, 0}) rgb += static_cast<char>(((v >> shift & 31) * 255 + 15) / 31);
    return rgb;
}

std::string PngAsRgb(const PngImage& png) {
    std::string rgb;
    for (uint32_t y = 0; y < png.height; ++y)
        for (uint32_t x = 0; x < png.width; ++x) {
            const uint32_t colour = PngColourAt(png, x, y);
            rgb += static_cast<char>(colour >> 16);
            rgb += static_cast<char>(colour >> 8);
            rgb += static_cast<char>(colour);
        }
    return rgb;
}

}  // namespace

TEST(SixteenBit, WithoutAColourTableThePixelsAre555Colours) {
    BmpSpec orange;  // an icon of one colour
    orange.bitCount = 16;
    orange.width = 32;
    orange.height = 32;
    orange.pixels.assign(32 * 32, 31 << 10 | 16 << 5 | 0);
    BmpSpec everyValue;  // all 32768 values, half of them with the unused top bit set
    everyValue.bitCount = 16;
    everyValue.width = 256;
    everyValue.height = 128;
    for (uint32_t v = 0; v < 32768; ++v) everyValue.pixels.push_back(v % 2 ? v | 0x8000 : v);
    BmpSpec oddTopDown = Picture(16, 7, 5, true, 3);  // odd width: two bytes of padding
    oddTopDown.palette.clear();
    BmpSpec fewColours = Picture(16, 9, 4, false, 4);
    fewColours.palette.clear();
    for (uint32_t& v : fewColours.pixels) v %= 5;
    struct Case {
        const char* name;
        BmpSpec bitmap;
        int colorType;
    };
    const Case cases[] = {
        {"orange icon", orange, PNG_COLOR_TYPE_PALETTE},
        {"every value", everyValue, PNG_COLOR_TYPE_RGB},
        {"odd width, top-down", oddTopDown, PNG_COLOR_TYPE_PALETTE},
        {"five colours", fewColours, PNG_COLOR_TYPE_PALETTE},
    };
    TempDir dir;
    for (const Case& c : cases) {
        WriteFile(dir / "pic.bmp", BuildBmp(c.bitmap));
        RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
        ASSERT_EQ(run.exitStatus, 1) << c.name << run.out << run.err;
        PngImage png = ReadPng(dir / "pic.png");
        ASSERT_TRUE(png.ok) << c.name;
        EXPECT_EQ(png.colorType, c.colorType) << c.name;
        EXPECT_EQ(PngAsRgb(png), Expected555(c.bitmap)) << c.name;
    }
    // The orange is red 31, green 16, blue 0: 255, 132 (131.6), 0.
    WriteFile(dir / "orange.bmp", BuildBmp(orange));
    ASSERT_EQ(RunMorvalin({"orange.bmp"}, dir.path()).exitStatus, 1);
    EXPECT_EQ(PngColourAt(ReadPng(dir / "orange.png"), 0, 0), 0xFF8400u);
}

// With a colour table, the pixels index it, as 8-bit ones do.
TEST(SixteenBit, WithAColourTableThePixelsAreIndices) {
    BmpSpec bitmap = Picture(16, 6, 4, false, 5);
    for (uint32_t& v : bitmap.pixels) v %= 6;
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    ASSERT_EQ(RunMorvalin({"pic.bmp"}, dir.path()).exitStatus, 1);
    ExpectSamePicture(bitmap, dir / "pic.png", "16-bit with a table");
}
