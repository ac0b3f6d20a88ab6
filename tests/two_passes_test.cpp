// A conversion reads the bitmap twice: once to count its values, once to
// write them. A file that changes in between gives either a consistent
// picture or read error 6 with nothing written.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "conversion.h"
#include "picture_check.h"
#include "png_writer.h"
#include "run_tool.h"

namespace {

BmpSpec FewColours(int bitCount, bool topDown, uint32_t seed) {
    BmpSpec bitmap = Picture(bitCount, 40, 30, topDown, seed);
    for (uint32_t& pixel : bitmap.pixels) pixel = bitCount == 8 ? pixel % 4 : pixel & 0x030303;
    return bitmap;
}

// Runs the two passes on dir/pic.bmp, calling `between` after the first.
// Returns the reader's code (0 when converted) and the writer's.
std::pair<int16_t, int16_t> ConvertWithChange(const TempDir& dir, const std::function<void()>& between) {
    BmpRows bmp;
    int16_t readCode = 0;
    int16_t writeCode = 0;
    const std::string source = dir / "pic.bmp";
    const std::string output = dir / "out.png";
    EXPECT_EQ(OpenBmp(&bmp, source.c_str(), &readCode), 1);
    ColorPlan plan;
    Progress progress;
    EXPECT_EQ(PlanColors(&bmp, &plan, &progress, &readCode), 1);
    between();
    PngWriteSettings settings = PngWriteSettingsFromEnvironment();
    settings.fallbackIsError = true;  // no test passes on libpng's work alone
    if (WriteConvertedPng(&bmp, &plan, output.c_str(), settings, &progress, nullptr, &readCode, &writeCode))
        return {0, 0};
    return {readCode, writeCode};
}

TEST(TwoPasses, AFileChangedBetweenThePassesGivesAConsistentPictureOrNothing) {
    struct Case {
        const char* name;
        BmpSpec first;
        std::function<std::vector<uint8_t>(const BmpSpec&)> second;  // the file's new content
        bool converted;                                               // else read error 6
        std::function<BmpSpec(const BmpSpec&)> shown;                 // the picture the PNG holds
    };
    auto withPixel = [](BmpSpec bitmap, uint32_t pixel) {
        bitmap.pixels[bitmap.pixels.size() / 2] = pixel;
        return bitmap;
    };
    auto cut = [](const BmpSpec& bitmap) {
        std::vector<uint8_t> file = BuildBmp(bitmap);
        file.resize(file.size() - 200);
        return file;
    };
    auto grown = [](const BmpSpec& bitmap) {
        std::vector<uint8_t> file = BuildBmp(bitmap);
        file.insert(file.end(), 5000, 0x77);
        return file;
    };
    auto same = [](const BmpSpec& bitmap) { return bitmap; };
    const Case cases[] = {
        {"palette picture, a colour not counted", FewColours(24, false, 1),
         [&](const BmpSpec& b) { return BuildBmp(withPixel(b, 0xABCDEF)); }, false, nullptr},
        {"8-bit picture, a value not counted", FewColours(8, false, 2),
         [&](const BmpSpec& b) { return BuildBmp(withPixel(b, 5)); }, false, nullptr},
        {"top-down 16-bit indexed, a value not counted", FewColours(16, true, 3),
         [&](const BmpSpec& b) { return BuildBmp(withPixel(b, 7)); }, false, nullptr},
        {"palette picture cut short", FewColours(24, false, 4), cut, false, nullptr},
        {"true colour cut short", Picture(24, 40, 30, false, 5), cut, false, nullptr},
        {"palette picture grown", FewColours(24, false, 6), grown, true, same},
        {"palette picture, counted values moved", FewColours(24, false, 7),
         [](const BmpSpec& b) {
             BmpSpec moved = b;
             std::reverse(moved.pixels.begin(), moved.pixels.end());
             return BuildBmp(moved);
         },
         true,
         [](const BmpSpec& b) {
             BmpSpec moved = b;
             std::reverse(moved.pixels.begin(), moved.pixels.end());
             return moved;
         }},
        {"true colour rewritten", Picture(24, 40, 30, false, 8),
         [](const BmpSpec&) { return BuildBmp(Picture(24, 40, 30, false, 9)); }, true,
         [](const BmpSpec&) { return Picture(24, 40, 30, false, 9); }},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "pic.bmp", BuildBmp(c.first));
        const std::vector<uint8_t> second = c.second(c.first);
        const auto codes = ConvertWithChange(dir, [&] { WriteFile(dir / "pic.bmp", second); });
        if (c.converted) {
            EXPECT_EQ(codes.first, 0) << c.name;
            ExpectSamePicture(c.shown(c.first), dir / "out.png", c.name);
        } else {
            EXPECT_EQ(codes.first, BMP_ERROR_CHANGED) << c.name;
            EXPECT_EQ(codes.second, PNG_ERROR_ROWS) << c.name;
            EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{"pic.bmp"}) << c.name;
        }
    }
}

// The reader hands out a picture in strips of rows, from its end for a
// bottom-up file. Files cut at every boundary a strip has (no row, one, the
// rows of one strip and one either side, a row cut inside) give, strip after
// strip and again after a restart, the rows the file holds top row first and
// zeros for the rest.
TEST(TwoPasses, StripsGiveTheFilesRowsAtEveryBoundary) {
    constexpr int32_t kWidth = 998;  // rows of 1000 bytes in the file: 131 to a strip
    constexpr int32_t kHeight = 300;
    constexpr size_t kStride = 1000;
    for (bool topDown : {false, true}) {
        BmpSpec bitmap = Picture(8, kWidth, kHeight, topDown, 31);
        for (uint32_t& pixel : bitmap.pixels) pixel = Mix(pixel) & 0xFF;
        const std::vector<uint8_t> full = BuildBmp(bitmap);
        const size_t offset = full.size() - kStride * kHeight;
        for (const size_t heldRows : {0, 1, 130, 131, 132, 262, 263, 299, 300}) {
            for (const size_t extra : {0, 1, 999}) {
                const size_t length = offset + heldRows * kStride + (heldRows < kHeight ? extra : 0);
                const std::string label = std::string(topDown ? "top-down" : "bottom-up") + ", " +
                                          std::to_string(length - offset) + " bytes of pixels";
                // What the file holds, top row first; zeros for the rest.
                std::vector<uint8_t> expected(static_cast<size_t>(kWidth) * kHeight, 0);
                for (int32_t y = 0; y < kHeight; ++y) {
                    const size_t fileRow = static_cast<size_t>(topDown ? y : kHeight - 1 - y);
                    for (int32_t x = 0; x < kWidth; ++x) {
                        const size_t at = offset + fileRow * kStride + static_cast<size_t>(x);
                        if (at < length) expected[static_cast<size_t>(y) * kWidth + x] = full[at];
                    }
                }
                TempDir dir;
                WriteFile(dir / "pic.bmp", std::vector<uint8_t>(full.begin(), full.begin() + static_cast<long>(length)));
                BmpRows bmp;
                int16_t code = 0;
                ASSERT_EQ(OpenBmp(&bmp, (dir / "pic.bmp").c_str(), &code), 1) << label;
                for (int pass = 0; pass < 2; ++pass) {
                    std::vector<uint8_t> got;
                    for (;;) {
                        BmpStrip strip;
                        ASSERT_EQ(ReadBmpStrip(&bmp, &strip, &code), 1) << label;
                        if (strip.rows == 0) break;
                        ASSERT_EQ(strip.firstRow, static_cast<int64_t>(got.size() / kWidth)) << label;
                        const size_t bytes = static_cast<size_t>(strip.rows) * kWidth;
                        if (strip.pixels == nullptr)
                            got.insert(got.end(), bytes, 0);
                        else
                            got.insert(got.end(), strip.pixels, strip.pixels + bytes);
                    }
                    EXPECT_EQ(got, expected) << label << ", pass " << pass;
                    ASSERT_EQ(RestartBmpRows(&bmp, nullptr), 1) << label;
                }
            }
        }
    }
}

}  // namespace
