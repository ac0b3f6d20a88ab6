// The writer with the IDAT data compressed on several threads in this
// process. Built into the thread tests, which the ThreadSanitizer run takes.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "png_read.h"
#include "record.h"
#include "run_tool.h"
#include "writer_fixtures.h"

namespace {

// What libpng writes with its defaults for these rows (palette indices, RGB
// or RGBA: `channels` 1, 3 or 4), the 256-entry palette the writer gives it
// and its alphas.
std::vector<uint8_t> LibpngDefaultFile(const std::string& path, int32_t width, int32_t height, int channels,
                                       const std::vector<uint8_t>& rows, const std::vector<png_color>& plte,
                                       const std::vector<png_byte>& trns) {
    LibpngPicture picture;
    picture.width = static_cast<uint32_t>(width);
    picture.height = static_cast<uint32_t>(height);
    picture.colorType = channels == 1 ? PNG_COLOR_TYPE_PALETTE : channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    picture.rows = rows;
    if (channels == 1)
        for (const png_color& entry : plte) picture.plte.insert(picture.plte.end(), {entry.red, entry.green, entry.blue});
    picture.trns = trns;
    std::vector<uint8_t> file = WriteWithLibpng(path, picture);
    EXPECT_FALSE(file.empty()) << path;
    return file;
}

}  // namespace

// Pictures large enough for the IDAT data to be compressed on every
// processor: the file is still the one libpng writes, byte for byte. Their
// data spans many segments, ends just before, at and after a segment's end,
// and holds what makes the segments' parses hard to join (long runs). RGBA
// rows are filtered four bytes a pixel, and a palette's alphas go to tRNS.
TEST(SavePng, LargePicturesAreLibpngsOwn) {
    struct Case {
        const char* name;
        int channels;  // 1 palette, 3 RGB, 4 RGBA
        int32_t width, height;
        uint8_t (*byte)(int32_t x, int32_t y, int channel, std::mt19937& random);
    };
    const Case cases[] = {
        {"photo-like", 3, 700, 300,
         [](int32_t x, int32_t y, int c, std::mt19937& r) { return uint8_t((x + 2 * y) / (c + 2) + r() % 6); }},
        {"noise", 3, 400, 200, [](int32_t, int32_t, int, std::mt19937& r) { return uint8_t(r()); }},
        {"one colour", 3, 1000, 500, [](int32_t, int32_t, int c, std::mt19937&) { return uint8_t(40 * c + 3); }},
        {"screenshot", 3, 1200, 300,
         [](int32_t x, int32_t y, int c, std::mt19937& r) {
             if ((x / 50 + y / 30) % 7 == 0) return uint8_t(r() % 256);
             return uint8_t((x / 300) * 60 + (y % 17 < 2 ? 90 : 0) + c);
         }},
        // Rows of 65536 bytes with the filter byte: data of exactly one,
        // two and two and a half segments of 128 KiB.
        {"two rows of 64 KiB", 3, 21845, 2,
         [](int32_t x, int32_t y, int c, std::mt19937& r) { return uint8_t(x % 251 + y + c + r() % 3); }},
        {"four rows of 64 KiB", 3, 21845, 4,
         [](int32_t x, int32_t y, int c, std::mt19937& r) { return uint8_t(x % 251 + y + c + r() % 3); }},
        {"five rows of 64 KiB", 3, 21845, 5,
         [](int32_t x, int32_t y, int c, std::mt19937& r) { return uint8_t((x / 97) % 7 + y + c + r() % 2); }},
        {"palette photo", 1, 2000, 300,
         [](int32_t x, int32_t y, int, std::mt19937& r) { return uint8_t((x / 5 + y / 3) % 200 + r() % 3); }},
        {"palette runs", 1, 3000, 200,
         [](int32_t x, int32_t y, int, std::mt19937&) { return uint8_t((x / 700 + y / 50) % 5); }},
        // Transparency: a photograph whose alpha fades, noise, an icon's
        // hard edges, and rows of 4 * 16383 + 1 bytes, two of which end just
        // before a segment of 128 KiB does.
        {"photo-like with alpha", 4, 600, 300,
         [](int32_t x, int32_t y, int c, std::mt19937& r) {
             return uint8_t(c == 3 ? x * 255 / 600 : (x + 2 * y) / (c + 2) + r() % 6);
         }},
        {"noise with alpha", 4, 400, 200, [](int32_t, int32_t, int, std::mt19937& r) { return uint8_t(r()); }},
        {"icon edges", 4, 900, 400,
         [](int32_t x, int32_t y, int c, std::mt19937&) {
             const bool inside = (x / 40 + y / 40) % 3 != 0;
             return uint8_t(c == 3 ? (inside ? 255 : 0) : inside ? 30 * c + 20 : 0);
         }},
        {"rows of 64 KiB with alpha", 4, 16383, 5,
         [](int32_t x, int32_t y, int c, std::mt19937& r) { return uint8_t(x % 249 + y + 7 * c + r() % 3); }},
        {"palette with alpha", 1, 2000, 300,
         [](int32_t x, int32_t y, int, std::mt19937& r) { return uint8_t((x / 5 + y / 3) % 200 + r() % 3); }},
    };
    for (const Case& c : cases) {
        std::mt19937 random(8);
        const bool palette = c.channels == 1;
        const bool alpha = c.channels == 4 || std::string(c.name) == "palette with alpha";
        ImageData image = palette ? Pal8(c.width, c.height, 256) : Rgb(c.width, c.height);
        image.alpha = alpha;
        std::vector<png_color> plte(256, png_color{0, 0, 0});
        std::vector<png_byte> trns;
        if (palette) {
            for (int i = 0; i < 256; ++i) {
                uint8_t* quad = GetImagePalette(&image) + static_cast<size_t>(i) * kQuadBytes;
                quad[kQuadBlue] = static_cast<uint8_t>(i), quad[kQuadGreen] = static_cast<uint8_t>(255 - i);
                quad[kQuadRed] = static_cast<uint8_t>(i * 3);
                // Entries from 190 on are opaque: tRNS stops before them.
                quad[kQuadFourth] = alpha ? static_cast<uint8_t>(i < 190 ? i * 7 % 256 : 255) : 0;
                plte[i] = png_color{quad[kQuadRed], quad[kQuadGreen], quad[kQuadBlue]};
                if (alpha && i < 190) trns.push_back(quad[kQuadFourth]);
            }
        }
        const size_t channels = static_cast<size_t>(c.channels);
        std::vector<uint8_t> rows(static_cast<size_t>(c.width) * c.height * channels);
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < c.width; ++x) {
                uint8_t* out = &rows[(static_cast<size_t>(y) * c.width + x) * channels];
                for (size_t k = 0; k < channels; ++k) out[k] = c.byte(x, y, static_cast<int>(k), random);
                if (palette) {
                    GetImageBits(&image)[static_cast<size_t>(y) * c.width + x] = out[0];
                } else {
                    uint8_t* quad = GetImageBits(&image) + (static_cast<size_t>(y) * c.width + x) * kQuadBytes;
                    quad[kQuadRed] = out[0], quad[kQuadGreen] = out[1], quad[kQuadBlue] = out[2];
                    quad[kQuadFourth] = alpha ? out[3] : 0;
                }
            }
        }
        TempDir dir;
        ASSERT_EQ(SaveCode(dir / "morvalin.png", image), 0) << c.name;
        EXPECT_TRUE(ReadFile(dir / "morvalin.png") ==
                    LibpngDefaultFile(dir / "libpng.png", c.width, c.height, c.channels, rows, plte, trns))
            << c.name;
    }
}
