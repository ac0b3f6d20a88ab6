// The writer with the IDAT data compressed on several threads in this
// process. Built into the thread tests, which the ThreadSanitizer run takes.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "record.h"
#include "run_tool.h"
#include "writer_fixtures.h"

namespace {

// What libpng writes with its defaults for these rows (RGB triples or
// palette indices), and the 256-entry palette the writer gives it.
std::vector<uint8_t> LibpngDefaultFile(const std::string& path, int32_t width, int32_t height, bool palette,
                                       const std::vector<uint8_t>& rows, const std::vector<png_color>& plte) {
    FILE* file = std::fopen(path.c_str(), "wb");
    EXPECT_NE(file, nullptr);
    if (file == nullptr) return {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, width, height, 8, palette ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (palette) png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    png_write_info(png, info);
    const size_t stride = static_cast<size_t>(width) * (palette ? 1 : 3);
    for (int32_t y = 0; y < height; ++y) png_write_row(png, &rows[static_cast<size_t>(y) * stride]);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    return ReadFile(path);
}

}  // namespace

// Pictures large enough for the IDAT data to be compressed on every
// processor: the file is still the one libpng writes, byte for byte. Their
// data spans many segments, ends just before, at and after a segment's end,
// and holds what makes the segments' parses hard to join (long runs).
TEST(SavePng, LargePicturesAreLibpngsOwn) {
    struct Case {
        const char* name;
        bool palette;
        int32_t width, height;
        uint8_t (*byte)(int32_t x, int32_t y, int channel, std::mt19937& random);
    };
    const Case cases[] = {
        {"photo-like", false, 700, 300,
         [](int32_t x, int32_t y, int c, std::mt19937& r) { return uint8_t((x + 2 * y) / (c + 2) + r() % 6); }},
        {"noise", false, 400, 200, [](int32_t, int32_t, int, std::mt19937& r) { return uint8_t(r()); }},
        {"one colour", false, 1000, 500, [](int32_t, int32_t, int c, std::mt19937&) { return uint8_t(40 * c + 3); }},
        {"screenshot", false, 1200, 300,
         [](int32_t x, int32_t y, int c, std::mt19937& r) {
             if ((x / 50 + y / 30) % 7 == 0) return uint8_t(r() % 256);
             return uint8_t((x / 300) * 60 + (y % 17 < 2 ? 90 : 0) + c);
         }},
        // Rows of 65536 bytes with the filter byte: data of exactly one,
        // two and two and a half segments of 128 KiB.
        {"two rows of 64 KiB", false, 21845, 2,
         [](int32_t x, int32_t y, int c, std::mt19937& r) { return uint8_t(x % 251 + y + c + r() % 3); }},
        {"four rows of 64 KiB", false, 21845, 4,
         [](int32_t x, int32_t y, int c, std::mt19937& r) { return uint8_t(x % 251 + y + c + r() % 3); }},
        {"five rows of 64 KiB", false, 21845, 5,
         [](int32_t x, int32_t y, int c, std::mt19937& r) { return uint8_t((x / 97) % 7 + y + c + r() % 2); }},
        {"palette photo", true, 2000, 300,
         [](int32_t x, int32_t y, int, std::mt19937& r) { return uint8_t((x / 5 + y / 3) % 200 + r() % 3); }},
        {"palette runs", true, 3000, 200,
         [](int32_t x, int32_t y, int, std::mt19937&) { return uint8_t((x / 700 + y / 50) % 5); }},
    };
    for (const Case& c : cases) {
        std::mt19937 random(8);
        ImageData image = c.palette ? Pal8(c.width, c.height, 256) : Rgb(c.width, c.height);
        std::vector<png_color> plte(256, png_color{0, 0, 0});
        if (c.palette) {
            for (int i = 0; i < 256; ++i) {
                uint8_t* quad = GetImagePalette(&image) + static_cast<size_t>(i) * kQuadBytes;
                quad[kQuadBlue] = static_cast<uint8_t>(i), quad[kQuadGreen] = static_cast<uint8_t>(255 - i);
                quad[kQuadRed] = static_cast<uint8_t>(i * 3), quad[kQuadFourth] = 0;
                plte[i] = png_color{quad[kQuadRed], quad[kQuadGreen], quad[kQuadBlue]};
            }
        }
        const size_t channels = c.palette ? 1 : 3;
        std::vector<uint8_t> rows(static_cast<size_t>(c.width) * c.height * channels);
        for (int32_t y = 0; y < c.height; ++y) {
            for (int32_t x = 0; x < c.width; ++x) {
                uint8_t* out = &rows[(static_cast<size_t>(y) * c.width + x) * channels];
                for (size_t k = 0; k < channels; ++k) out[k] = c.byte(x, y, static_cast<int>(k), random);
                if (c.palette) {
                    GetImageBits(&image)[static_cast<size_t>(y) * c.width + x] = out[0];
                } else {
                    uint8_t* quad = GetImageBits(&image) + (static_cast<size_t>(y) * c.width + x) * kQuadBytes;
                    quad[kQuadRed] = out[0], quad[kQuadGreen] = out[1], quad[kQuadBlue] = out[2];
                    quad[kQuadFourth] = 0;
                }
            }
        }
        TempDir dir;
        ASSERT_EQ(SaveCode(dir / "morvalin.png", image), 0) << c.name;
        EXPECT_TRUE(ReadFile(dir / "morvalin.png") ==
                    LibpngDefaultFile(dir / "libpng.png", c.width, c.height, c.palette, rows, plte))
            << c.name;
    }
}
