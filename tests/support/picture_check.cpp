/*
 * Makes repeatable test bitmaps from a seed and compares a PNG with the bitmap it came from, pixel
 * by pixel. Both sides are brought to 0x00RRGGBB first: the PNG through ReadPng and PngColourAt,
 * the bitmap through ExpectedColour, which takes a 16-bit value as a colour or a table index as
 * SixteenBitsAreColours decides. The same arguments give the same picture, so a failing case can
 * be built again.
 */
#include "picture_check.h"

#include <gtest/gtest.h>

#include "png_read.h"

uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352d;
    x ^= x >> 15;
    x *= 0x846ca68b;
    return x ^ (x >> 16);
}

uint32_t ExpectedColour(const BmpSpec& bitmap, uint32_t value) {
    if (bitmap.bitCount > 16) return value & 0xFFFFFF;
    if (bitmap.bitCount == 16 && SixteenBitsAreColours(bitmap)) {
        // 5-5-5, each channel scaled to nearest.
        uint32_t rgb = 0;
        // Adding 15, half of 31 rounded down, makes the division round to nearest: a channel of 16
        // gives (4080 + 15) / 31 = 132.
        for (int shift : {10, 5, 0}) rgb = rgb << 8 | ((value >> shift & 31) * 255 + 15) / 31;
        return rgb;
    }
    // Values beyond the colour table come out black.
    return value < bitmap.palette.size() ? bitmap.palette[value] : 0;
}

bool SixteenBitsAreColours(const BmpSpec& bitmap) {
    if (bitmap.bitCount != 16) return false;
    if (bitmap.palette.empty()) return true;
    for (uint32_t v : bitmap.pixels)
        if (v >= bitmap.palette.size()) return true;
    return false;
}

void ExpectSamePicture(const BmpSpec& given, const std::string& pngPath, const std::string& label) {
    // A 16-bit picture whose values reach past its table is read as colours:
    // the table goes, so that each value is looked at once.
    BmpSpec bitmap = given;
    if (SixteenBitsAreColours(bitmap)) bitmap.palette.clear();
    PngImage png = ReadPng(pngPath);
    ASSERT_TRUE(png.ok) << label;
    // The sizes must agree before the loops below, which index bitmap.pixels by the PNG's width
    // and height. A failed ASSERT leaves this function only, not the calling test.
    ASSERT_EQ(png.width, static_cast<uint32_t>(bitmap.width)) << label;
    ASSERT_EQ(png.height, static_cast<uint32_t>(bitmap.height)) << label;
    EXPECT_EQ(png.bitDepth, 8) << label;
    for (uint32_t y = 0; y < png.height; ++y)
        for (uint32_t x = 0; x < png.width; ++x)
            ASSERT_EQ(PngColourAt(png, x, y), ExpectedColour(bitmap, bitmap.pixels[y * png.width + x]))
                << label << " at " << x << "," << y;
    // Nothing but the critical chunks.
    for (const std::string& type : png.chunkTypes)
        EXPECT_TRUE(type == "IHDR" || type == "PLTE" || type == "IDAT" || type == "IEND") << type;
}

BmpSpec Picture(int bitCount, int32_t width, int32_t height, bool topDown, uint32_t seed) {
    BmpSpec bitmap;
    bitmap.bitCount = bitCount;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.topDown = topDown;
    if (bitCount <= 16) {
        for (int i = 0; i < 6; ++i) bitmap.palette.push_back(Mix(seed + 100 + i) & 0xFFFFFF);
    }
    for (int32_t i = 0; i < width * height; ++i) {
        uint32_t v = Mix(seed * 1000 + i);
        // A 16-bit picture keeps all 32 mixed bits; ExpectedColour looks at the low 15.
        bitmap.pixels.push_back(bitCount == 8 ? v % 8 : bitCount == 24 ? v & 0xFFFFFF : v);
    }
    return bitmap;
}

