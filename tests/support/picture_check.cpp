/*
 * Makes repeatable bitmaps from a seed and holds a finished PNG against the bitmap it came from.
 * Picture draws pixels and palette from Mix, ExpectedColour turns a pixel value into a colour, and
 * ExpectSamePicture compares that with what ReadPng and PngColourAt give back.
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
    // The mask drops the top byte, which Picture fills at 32 bits per pixel: 0x80123456 is
    // expected as 0x123456.
    if (bitmap.bitCount > 16) return value & 0xFFFFFF;
    // Values beyond the colour table come out black.
    return value < bitmap.palette.size() ? bitmap.palette[value] : 0;
}

void ExpectSamePicture(const BmpSpec& bitmap, const std::string& pngPath, const std::string& label) {
    PngImage png = ReadPng(pngPath);
    ASSERT_TRUE(png.ok) << label;
    // The sizes must match before the loop, which steps through bitmap.pixels by the PNG's width.
    ASSERT_EQ(png.width, static_cast<uint32_t>(bitmap.width)) << label;
    ASSERT_EQ(png.height, static_cast<uint32_t>(bitmap.height)) << label;
    EXPECT_EQ(png.bitDepth, 8) << label;
    // PNG row y is compared with row y of pixels whatever topDown says, so pixels holds the top
    // row first.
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
        bitmap.pixels.push_back(bitCount == 8 ? v % 8 : bitCount == 24 ? v & 0xFFFFFF : v);
    }
    return bitmap;
}

