// Bitmaps whose alpha mask defines transparency: the PNG keeps it, as RGBA
// or as a palette with a tRNS chunk, judged against the alpha the test put
// in each pixel; pictures whose alpha says nothing (all opaque, all 0) and
// 32-bit pictures without masks are written exactly as before.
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

// A 32-bit picture with red, green, blue and alpha masks in a version-5
// header: `colour(x, y)` gives 0x00RRGGBB and `alpha(x, y)` the alpha.
template <typename Colour, typename Alpha>
BmpSpec WithAlpha(int32_t width, int32_t height, Colour colour, Alpha alpha) {
    BmpSpec bitmap;
    bitmap.bitCount = 32;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.infoSize = 124;
    bitmap.compression = 3;
    bitmap.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) bitmap.pixels.push_back(colour(x, y) | alpha(x, y) << 24);
    return bitmap;
}

// The pixels a bitmap built by WithAlpha means, as RGBA bytes.
std::string MeantRgba(const BmpSpec& bitmap) {
    std::string rgba;
    for (uint32_t v : bitmap.pixels)
        rgba += {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v), static_cast<char>(v >> 24)};
    return rgba;
}

struct Converted {
    PngImage png;
    RgbaImage rgba;
    std::vector<uint8_t> bytes;
};

Converted Convert(const TempDir& dir, const BmpSpec& bitmap, const std::string& name) {
    WriteFile(dir / (name + ".bmp"), BuildBmp(bitmap));
    const RunResult run = RunMorvalin({name + ".bmp"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << name << run.out << run.err;
    return {ReadPng(dir / (name + ".png")), ReadPngAsRgba(dir / (name + ".png")), ReadFile(dir / (name + ".png"))};
}

uint32_t Noise(int32_t x, int32_t y) { return Mix(static_cast<uint32_t>(y * 1000 + x)) & 0xFFFFFF; }

}  // namespace

TEST(Transparency, AnAlphaMaskIsKept) {
    struct Case {
        const char* name;
        BmpSpec bitmap;
        int colorType;
    };
    const Case cases[] = {
        {"many colours, alpha fading", WithAlpha(61, 17, Noise, [](int32_t x, int32_t) { return uint32_t(x * 4); }),
         PNG_COLOR_TYPE_RGB_ALPHA},
        {"many colours, cut-out", WithAlpha(40, 30, Noise, [](int32_t x, int32_t y) { return (x + y) % 5 ? 255u : 0u; }),
         PNG_COLOR_TYPE_RGB_ALPHA},
        // Two pixels that differ only in alpha are two palette entries.
        {"few colours", WithAlpha(33, 9, [](int32_t x, int32_t) { return uint32_t(x % 3) * 0x405060; },
                                  [](int32_t x, int32_t y) { return uint32_t((x + y) % 4 == 0 ? 0 : 255 - y); }),
         PNG_COLOR_TYPE_PALETTE},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const Converted out = Convert(dir, c.bitmap, "pic");
        ASSERT_TRUE(out.png.ok) << c.name;
        EXPECT_EQ(out.png.colorType, c.colorType) << c.name;
        EXPECT_EQ(std::string(out.rgba.pixels.begin(), out.rgba.pixels.end()), MeantRgba(c.bitmap)) << c.name;
    }
}

// In a palette PNG the entries keep the order of their frequency, whatever
// their alpha, and tRNS stops after the last entry that is not opaque.
TEST(Transparency, APaletteCarriesItsAlphasInTrns) {
    // Opaque red most often, then half-transparent green, then opaque blue,
    // then wholly transparent black.
    auto colour = [](int32_t x, int32_t) { return x < 6 ? 0xFF0000u : x < 9 ? 0x00FF00u : x < 11 ? 0x0000FFu : 0u; };
    auto alpha = [](int32_t x, int32_t) { return x < 6 ? 255u : x < 9 ? 128u : x < 11 ? 255u : 0u; };
    TempDir dir;
    const Converted out = Convert(dir, WithAlpha(12, 2, colour, alpha), "pic");
    ASSERT_EQ(out.png.colorType, PNG_COLOR_TYPE_PALETTE);
    const std::vector<uint8_t> first(out.png.plte.begin(), out.png.plte.begin() + 12);
    EXPECT_EQ(first, (std::vector<uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 0, 0, 0}));
    EXPECT_EQ(out.png.trns, (std::vector<uint8_t>{255, 128, 255, 0}));
}

// Alpha that says nothing: every pixel opaque, or every alpha byte 0 (what
// writers that fill the byte with 0 mean as no transparency). The PNG is
// byte for byte that of the same picture without an alpha mask.
TEST(Transparency, AlphaAllOpaqueOrAllZeroChangesNoByte) {
    TempDir dir;
    for (bool many : {true, false}) {
        auto colour = [many](int32_t x, int32_t y) { return many ? Noise(x, y) : uint32_t(x % 4) * 0x102030; };
        BmpSpec plain = WithAlpha(29, 11, colour, [](int32_t, int32_t) { return 0u; });
        plain.masks[3] = 0;
        const std::vector<uint8_t> expected = Convert(dir, plain, "plain").bytes;
        for (uint32_t a : {255u, 0u}) {
            const std::string label = std::string(many ? "many colours" : "few colours") + ", alpha " + std::to_string(a);
            const Converted out = Convert(dir, WithAlpha(29, 11, colour, [a](int32_t, int32_t) { return a; }), "pic");
            EXPECT_TRUE(out.bytes == expected) << label;
            EXPECT_NE(out.png.colorType, PNG_COLOR_TYPE_RGB_ALPHA) << label;
        }
    }
}

// A 32-bit file without masks keeps ignoring its fourth byte.
TEST(Transparency, ThirtyTwoBitsWithoutMasksHaveNoAlpha) {
    BmpSpec bitmap = Picture(32, 37, 13, false, 9);
    TempDir dir;
    const Converted out = Convert(dir, bitmap, "pic");
    EXPECT_EQ(out.png.colorType, PNG_COLOR_TYPE_RGB);
    ExpectSamePicture(bitmap, dir / "pic.png", "32-bit, fourth byte set");
}
