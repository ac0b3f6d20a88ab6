// Bitmaps whose pixels are a PNG stream (compression 5): the stream's
// pixels, decoded, are the picture, at the size the bitmap declares.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

// A PNG written by libpng: `samples` laid out as PNG lays them for
// `colorType` and `depth`; a palette picture has red and blue.
std::vector<uint8_t> PngStream(const std::string& path, uint32_t width, uint32_t height, int colorType, int depth,
                               bool interlaced, const std::vector<uint8_t>& samples) {
    LibpngPicture picture;
    picture.width = width;
    picture.height = height;
    picture.colorType = colorType;
    picture.depth = depth;
    picture.interlaced = interlaced;
    picture.rows = samples;
    if (colorType == PNG_COLOR_TYPE_PALETTE) picture.plte = {255, 0, 0, 0, 0, 255};
    std::vector<uint8_t> file = WriteWithLibpng(path, picture);
    EXPECT_FALSE(file.empty()) << path;
    return file;
}

// A version-5 bitmap of `width` x `height` holding `stream` as its pixels.
std::vector<uint8_t> WithStream(int32_t width, int32_t height, const std::vector<uint8_t>& stream) {
    BmpSpec bitmap;
    bitmap.bitCount = 0;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.infoSize = 124;
    bitmap.compression = 5;
    bitmap.codes = stream;
    return BuildBmp(bitmap);
}

}  // namespace

TEST(EmbeddedPng, TheStreamsPixelsAreThePicture) {
    TempDir dir;
    // RGB, 3 x 2: every pixel its own colour.
    const std::vector<uint8_t> rgb = {10, 20, 30, 40, 50, 60, 70, 80, 90, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    const std::vector<uint8_t> rgbStream = PngStream(dir / "s.png", 3, 2, PNG_COLOR_TYPE_RGB, 8, false, rgb);
    std::vector<uint8_t> meantRgb;  // as RGBA
    for (size_t i = 0; i < rgb.size(); i += 3) meantRgb.insert(meantRgb.end(), {rgb[i], rgb[i + 1], rgb[i + 2], 255});
    // RGBA, 16 bits a channel: alpha kept, channels rounded to 8 bits.
    std::vector<uint8_t> rgba16;
    for (int p = 0; p < 6; ++p)
        for (int c = 0; c < 4; ++c) {
            const uint16_t v = static_cast<uint16_t>(c == 3 ? p * 10000 : 257 * (p * 40 + c));
            rgba16.insert(rgba16.end(), {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
        }
    std::vector<uint8_t> meantRgba;
    for (int p = 0; p < 6; ++p)
        for (int c = 0; c < 4; ++c)
            meantRgba.push_back(static_cast<uint8_t>(c == 3 ? (p * 10000 * 255 + 32767) / 65535 : p * 40 + c));
    // A palette of red and blue, 1 bit a pixel.
    const std::vector<uint8_t> indices = {0xA0, 0x40};
    const std::vector<uint8_t> meantIndexed = {0, 0, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255,
                                               255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255};
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<uint8_t> rgba;  // the PNG's pixels
    };
    const Case cases[] = {
        {"RGB", WithStream(3, 2, rgbStream), meantRgb},
        {"RGBA, 16 bits", WithStream(3, 2, PngStream(dir / "s.png", 3, 2, PNG_COLOR_TYPE_RGB_ALPHA, 16, false, rgba16)),
         meantRgba},
        {"1-bit palette", WithStream(3, 2, PngStream(dir / "s.png", 3, 2, PNG_COLOR_TYPE_PALETTE, 1, false, indices)),
         meantIndexed},
        // The bitmap's size holds: a stream larger is cropped, one smaller
        // leaves black, as a file cut short does.
        {"stream larger than declared", WithStream(2, 1, rgbStream), {10, 20, 30, 255, 40, 50, 60, 255}},
        {"stream smaller than declared", WithStream(4, 3, rgbStream),
         {10, 20, 30, 255, 40, 50, 60, 255, 70, 80, 90, 255, 0, 0, 0, 255, 1, 2, 3, 255, 4, 5, 6, 255,
          7, 8, 9, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
        {"stream cut short", WithStream(3, 2, std::vector<uint8_t>(rgbStream.begin(), rgbStream.begin() + 45)),
         {0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0, 255}},
    };
    for (const Case& c : cases) {
        WriteFile(dir / "pic.bmp", c.file);
        RemoveFile(dir / "pic.png");
        const RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
        EXPECT_EQ(run.exitStatus, 1) << c.name << run.out << run.err;
        EXPECT_EQ(ReadPngAsRgba(dir / "pic.png").pixels, c.rgba) << c.name;
    }
}

// Interlaced streams give their rows only with the whole picture: refused,
// as a stream that is no PNG is.
TEST(EmbeddedPng, InterlacedOrBrokenStreamsAreNotRead) {
    TempDir dir;
    const std::vector<uint8_t> rgb(18, 77);
    const std::vector<std::vector<uint8_t>> streams = {
        PngStream(dir / "s.png", 3, 2, PNG_COLOR_TYPE_RGB, 8, true, rgb),
        {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'},
    };
    for (const std::vector<uint8_t>& stream : streams) {
        WriteFile(dir / "pic.bmp", WithStream(3, 2, stream));
        const RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_FALSE(FileExists(dir / "pic.png"));
    }
}
