// 16-bit bitmaps: with a colour table their pixels index it; without one
// (colour count 0, what most tools write) they are 5-5-5 colours, checked
// pixel for pixel against an independent decoder.
// POSIX only: Pillow runs through the shell; Windows builds are compared
// with the Linux build instead.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "bmp_builder.h"
#include "picture_check.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

// Pillow's reading of `bmp` as red, green, blue bytes, top row first.
std::string DecodedByPillow(const TempDir& dir, const std::string& bmp) {
    RunResult run = RunShell(
        "/usr/bin/python3 -c 'import sys; from PIL import Image; "
        "sys.stdout.buffer.write(Image.open(sys.argv[1]).convert(\"RGB\").tobytes())' " + bmp,
        dir.path());
    EXPECT_EQ(run.exitStatus, 0) << "Pillow (Debian's python3-pil) could not read " << bmp << ": " << run.err;
    return run.out;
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
        EXPECT_EQ(PngAsRgb(png), DecodedByPillow(dir, "pic.bmp")) << c.name;
    }
    // Each channel is v * 255 / 31 rounded down: the orange is red 31, green
    // 16, blue 0, which gives 255, 131, 0.
    WriteFile(dir / "orange.bmp", BuildBmp(orange));
    ASSERT_EQ(RunMorvalin({"orange.bmp"}, dir.path()).exitStatus, 1);
    EXPECT_EQ(PngColourAt(ReadPng(dir / "orange.png"), 0, 0), 0xFF8300u);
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
