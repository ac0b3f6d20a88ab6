/*
 * Saves small in-memory images as PNG and checks the results three ways: decoded pixels, palette
 * and chunk list; error codes and directory contents after failures; and byte equality with a file
 * that libpng writes from the same pixels. The row filter code is also tested on its own, by
 * comparing its choice and its filtered bytes with plain scalar calculations done here. Random
 * rows come from fixed seeds and each row is built with the one before it in hand, so the order of
 * generator calls decides the test data.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "record.h"
#include "png_read.h"
#include "row_filter.h"
#include "run_tool.h"
#include "writer_fixtures.h"

namespace {

// Compared as a whole list, so an additional chunk type in the output, or a different order, fails
// the test.
const std::vector<std::string> kPlainChunks = {"IHDR", "IDAT", "IEND"};

}  // namespace

TEST(SavePng, TrueColourPixelIsWrittenRedGreenBlue) {
    TempDir dir;
    ImageData image = Rgb(1, 1);
    // Image bits hold blue, green, red and a fourth byte. The fourth is nonzero here so that it
    // would show up if it leaked into the file; the expected pixel is 30 20 10 and nothing more.
    const uint8_t quad[4] = {0x10, 0x20, 0x30, 0x77};
    std::memcpy(GetImageBits(&image), quad, 4);
    ASSERT_EQ(SaveCode(dir / "o.png", image), 0);
    PngImage png = ReadPng(dir / "o.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(png.bitDepth, 8);
    EXPECT_EQ(png.pixels, (std::vector<uint8_t>{0x30, 0x20, 0x10}));
    EXPECT_EQ(png.chunkTypes, kPlainChunks);
}

TEST(SavePng, PaletteAlwaysHas256EntriesAndUnusedOnesAreBlack) {
    TempDir dir;
    ImageData image = Pal8(2, 1, 2);
    const uint8_t quads[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    std::memcpy(GetImagePalette(&image), quads, 8);
    // Only the second pixel is set. The first is expected to read back as index 0, so the test
    // relies on the fixture's bits starting at zero.
    GetImageBits(&image)[1] = 1;
    ASSERT_EQ(SaveCode(dir / "o.png", image), 0);
    PngImage png = ReadPng(dir / "o.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE);
    // 256 entries of three bytes each, although the image was made with just two colours.
    ASSERT_EQ(png.plte.size(), 768u);
    std::vector<uint8_t> expected(768, 0);
    // Palette quads are reversed just as pixels are: 1, 2, 3 becomes 3, 2, 1, and the fourth byte
    // is dropped.
    expected[0] = 3, expected[1] = 2, expected[2] = 1, expected[3] = 6, expected[4] = 5, expected[5] = 4;
    EXPECT_EQ(png.plte, expected);
    EXPECT_EQ(png.pixels, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(png.chunkTypes, (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
}

TEST(SavePng, OversizedPaletteIsClampedToTheTable) {
    TempDir dir;
    ImageData image = Pal8(1, 1, 300);
    // Writes the first byte of each quad, the blue one, as i modulo 256: entry 255 gets 255, entry
    // 256 wraps to 0 and entry 299 gets 43.
    for (int i = 0; i < 300; ++i) GetImagePalette(&image)[i * 4] = static_cast<uint8_t>(i);
    ASSERT_EQ(SaveCode(dir / "o.png", image), 0);
    PngImage png = ReadPng(dir / "o.png");
    ASSERT_EQ(png.plte.size(), 768u);
    // Blue is the third byte of an entry in the file, so this is offset 767, the last byte of the
    // table. It shows that entry 255 survives the cut.
    EXPECT_EQ(png.plte[3 * 255 + 2], 255);
}

TEST(SavePng, ErrorCodesAndWhatTheyLeaveBehind) {
    TempDir dir;
    ImageData empty = Rgb(0, 5);
    EXPECT_EQ(SaveCode(dir / "o.png", empty), 7);
    ImageData flat = Rgb(5, 0);
    EXPECT_EQ(SaveCode(dir / "o.png", flat), 7);
    // With neither a path nor a place for the code, the call must still return 0 rather than write
    // through the null pointer.
    EXPECT_EQ(SavePng(nullptr, &flat, nullptr), 0);
    int16_t code = 0;
    EXPECT_EQ(SavePng((dir / "o.png").c_str(), nullptr, &code), 0);
    // The error code arrives through the third argument, separately from the return value, which
    // is 0 here too.
    EXPECT_EQ(code, 1);

    ImageData rgb = Rgb(2, 2);
    EXPECT_EQ(SaveCode(dir / "missing/o.png", rgb), 2);
    ASSERT_TRUE(MakeDirectory(dir / "sub"));
    EXPECT_EQ(SaveCode(dir / "sub", rgb), 2);  // a directory cannot be written as a file
    EXPECT_EQ(SaveCode("", rgb), 2);

    ImageData unknown = Rgb(2, 2);
    // The type is changed after the image is built, so size and bits stay valid and only the
    // unknown type can cause code 5.
    unknown.type = 3;
    EXPECT_EQ(SaveCode(dir / "o.png", unknown), 5);

    ImageData pal16;
    // Initialising this type succeeds; it is saving it that is refused, with 999.
    ASSERT_EQ(InitImage(&pal16, IMAGE_PAL16, 2, 2, 4), 1);
    EXPECT_EQ(SaveCode(dir / "o.png", pal16), 999);

    // No failure leaves a file, partial or temporary.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"sub"});
}

TEST(SavePng, FailedWriteLeavesTheExistingOutputAsItWas) {
    TempDir dir;
    const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
    WriteFile(dir / "o.png", before);
    // The refusal comes from the image type while the path is perfectly writable, so the old
    // content survives only if the writer leaves the destination alone until it has a result.
    ImageData pal16;
    ASSERT_EQ(InitImage(&pal16, IMAGE_PAL16, 2, 2, 4), 1);
    EXPECT_EQ(SaveCode(dir / "o.png", pal16), 999);
    EXPECT_EQ(ReadFile(dir / "o.png"), before);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"o.png"});
}

namespace {

// libpng's own choice among the five filters, transcribed: sums of the
// filtered bytes as signed magnitudes, each filter tried in turn and kept
// only when strictly better.
int LibpngFilterChoice(const std::vector<uint8_t>& row, const std::vector<uint8_t>& previous,
                       size_t bpp) {
    const size_t n = row.size();
    // Reduces a difference to a byte, then takes its distance from zero as a signed value: -3
    // becomes 253 and weighs 3, and 128 weighs 128.
    auto weight = [](int v) { v &= 0xFF; return v < 128 ? v : 256 - v; };
    auto at = [&](const std::vector<uint8_t>& r, size_t i) { return i < bpp ? 0 : r[i - bpp]; };
    size_t sums[5] = {};
    for (size_t i = 0; i < n; ++i) {
        const int x = row[i], a = at(row, i), b = previous[i], c = at(previous, i);
        // With the estimate a + b - c, the distance to a is |b - c|, to b is |a - c| and to c is
        // |p + q|. For a = 10, b = 20, c = 12 these are 8, 2 and 6, so b is the predictor. Ties go
        // to a, then b.
        const int p = b - c, q = a - c;
        const int pa = std::abs(p), pb = std::abs(q), pc = std::abs(p + q);
        const int paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
        sums[0] += weight(x);
        sums[1] += weight(x - a);
        sums[2] += weight(x - b);
        sums[3] += weight(x - (a + b) / 2);
        sums[4] += weight(x - paeth);
    }
    int best = 0;
    // A tie keeps the lower filter number: an all-zero row under an all-zero row gives five sums
    // of 0 and so filter 0.
    for (int f = 1; f < 5; ++f)
        if (sums[f] < sums[best]) best = f;
    return best;
}

// Rows of several characters, so that every filter gets to win.
std::vector<uint8_t> TestRow(std::mt19937& random, size_t bytes, int kind, const std::vector<uint8_t>& previous) {
    // The previous row must have at least as many bytes as are asked for, since one kind reads it
    // at each index.
    std::vector<uint8_t> row(bytes);
    for (size_t i = 0; i < bytes; ++i) {
        switch (kind % 6) {
            case 0: row[i] = 0; break;                                                  // empty
            case 1: row[i] = static_cast<uint8_t>(random()); break;                     // noise
            // Repeats 100, 101, 102, so with three-byte pixels the difference from the left pixel
            // is zero after the first one.
            case 2: row[i] = static_cast<uint8_t>(100 + i % 3); break;                  // flat colour
            case 3: row[i] = static_cast<uint8_t>(previous[i] + random() % 3); break;   // like the row above
            case 4: row[i] = static_cast<uint8_t>(i * 7 + random() % 2); break;         // ramp
            // Values run from 126 to 130, on both sides of 128, where the signed magnitude stops
            // growing and starts to fall.
            default: row[i] = static_cast<uint8_t>(128 + random() % 5 - 2); break;     // around the sign change
        }
    }
    return row;
}

}  // namespace

TEST(RowFilter, SameChoiceAsLibpngForEveryRowLength) {
    std::mt19937 random(11);
    int wins[5] = {};
    for (size_t bytes : {3u, 6u, 15u, 16u, 18u, 33u, 48u, 300u, 5763u}) {
        // The first row has nothing above it, and PNG filtering treats that missing row as zeros.
        std::vector<uint8_t> previous(bytes, 0);
        for (int kind = 0; kind < 60; ++kind) {
            // Adding kind / 6 moves the cycle on by one after every six rows, so a kind does not
            // always follow the same neighbour: case 5 is followed first by case 1, not case 0.
            // The failure message prints the loop counter, not this shifted value.
            const std::vector<uint8_t> row = TestRow(random, bytes, kind + kind / 6, previous);
            // The writer's buffers: zero padding in front of each row.
            std::vector<uint8_t> padded(kRowFilterPadding + bytes, 0), paddedPrevious(kRowFilterPadding + bytes, 0);
            // The row starts after the padding, so looking one pixel to the left of its first byte
            // reads zeros inside the buffer.
            std::copy(row.begin(), row.end(), padded.begin() + kRowFilterPadding);
            std::copy(previous.begin(), previous.end(), paddedPrevious.begin() + kRowFilterPadding);
            const int expected = LibpngFilterChoice(row, previous, 3);
            ASSERT_EQ(ChooseRowFilter(padded.data() + kRowFilterPadding, paddedPrevious.data() + kRowFilterPadding,
                                      bytes, 3),
                      expected)
                << bytes << " bytes, row kind " << kind;
            ++wins[expected];
            previous = row;
        }
    }
    // Guards the test data itself: if a changed seed or row kind stopped one filter from ever
    // being the right answer, the comparison above would no longer cover it.
    for (int f = 0; f < 5; ++f) EXPECT_GT(wins[f], 0) << "filter " << f << " never won";
}

// Each filter's bytes, as the PNG specification defines them, against the
// writer's, which filters 16 bytes at a time: rows of every length around a
// block's edge, in RGB and RGBA.
TEST(RowFilter, FilteredBytesAreThoseOfEachFilterForEveryRowLength) {
    std::mt19937 random(23);
    for (size_t bpp : {3u, 4u}) {
        for (size_t bytes : {3u, 12u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 300u, 5763u}) {
            // Cuts the length to whole pixels: 17 becomes 15 at three bytes per pixel and 16 at
            // four. A length of 3 becomes 0 at four bytes and is skipped.
            bytes -= bytes % bpp;
            if (bytes == 0) continue;
            std::vector<uint8_t> previous(bytes, 0);
            for (int kind = 0; kind < 12; ++kind) {
                const std::vector<uint8_t> row = TestRow(random, bytes, kind, previous);
                std::vector<uint8_t> padded(kRowFilterPadding + bytes, 0), paddedPrevious(kRowFilterPadding + bytes, 0);
                std::copy(row.begin(), row.end(), padded.begin() + kRowFilterPadding);
                std::copy(previous.begin(), previous.end(), paddedPrevious.begin() + kRowFilterPadding);
                auto left = [&](const std::vector<uint8_t>& r, size_t i) { return i < bpp ? 0 : int{r[i - bpp]}; };
                for (int type = 0; type < 5; ++type) {
                    std::vector<uint8_t> expected(bytes);
                    for (size_t i = 0; i < bytes; ++i) {
                        const int x = row[i], a = left(row, i), b = previous[i], c = left(previous, i);
                        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
                        const int paeth = (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
                        const int predicted[5] = {0, a, b, (a + b) / 2, paeth};
                        // The subtraction wraps modulo 256, so 5 with a prediction of 10 is stored
                        // as 251.
                        expected[i] = static_cast<uint8_t>(x - predicted[type]);
                    }
                    // One extra byte serves as a marker behind the row. The output holds filtered
                    // bytes only, without a leading filter type, so dropping the marker leaves
                    // exactly the row to compare.
                    std::vector<uint8_t> out(bytes + 1, 0xA5);
                    ApplyRowFilter(type, padded.data() + kRowFilterPadding, paddedPrevious.data() + kRowFilterPadding,
                                   bytes, bpp, out.data());
                    EXPECT_EQ(out.back(), 0xA5) << "written past the row";
                    out.pop_back();
                    ASSERT_EQ(out, expected) << "filter " << type << ", " << bytes << " bytes of " << bpp;
                }
                previous = row;
            }
        }
    }
}

// The writer names each row's filter itself; the file must still be the one
// libpng writes when left to its defaults, byte for byte.
TEST(SavePng, TrueColourFileIsLibpngsOwn) {
    std::mt19937 random(5);
    const std::pair<int32_t, int32_t> shapes[] = {{1, 1}, {1, 6}, {6, 1}, {2, 2}, {5, 3}, {6, 4},
                                                  {17, 9}, {64, 32}, {333, 20}};
    for (const auto& [width, height] : shapes) {
        ImageData image = Rgb(width, height);
        std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
        std::vector<uint8_t> previous(static_cast<size_t>(width) * 3, 0);
        for (int32_t y = 0; y < height; ++y) {
            // The row number picks the kind, so images of six or more rows contain all of them,
            // while a one-row image is entirely zero.
            const std::vector<uint8_t> row = TestRow(random, previous.size(), y, previous);
            for (int32_t x = 0; x < width; ++x) {
                uint8_t* quad = GetImageBits(&image) + (static_cast<size_t>(y) * width + x) * 4;
                // The generated row is in red, green, blue order and the image wants the reverse.
                // The unswapped row goes to libpng, so both writers are given the same picture.
                quad[0] = row[3 * x + 2], quad[1] = row[3 * x + 1], quad[2] = row[3 * x], quad[3] = 0;
            }
            std::copy(row.begin(), row.end(), rgb.begin() + static_cast<size_t>(y) * width * 3);
            previous = row;
        }
        TempDir dir;
        ASSERT_EQ(SaveCode(dir / "morvalin.png", image), 0);

        // Binary mode matters on platforms that translate line endings in text files, since the
        // files are compared byte for byte.
        FILE* file = std::fopen((dir / "libpng.png").c_str(), "wb");
        ASSERT_NE(file, nullptr);
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_init_io(png, file);
        // No filter or compression setting is made after this, which keeps the reference at
        // libpng's defaults.
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int32_t y = 0; y < height; ++y) png_write_row(png, &rgb[static_cast<size_t>(y) * width * 3]);
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        // Destroying the write struct does not close a file handed over through png_init_io.
        // Closing it here also flushes the last buffered bytes before the file is read back.
        std::fclose(file);

        // Equality covers the compressed data as well as the pixels, so a change to the writer's
        // filter choice, compression settings or chunk layout can fail here even if the image
        // still decodes correctly.
        EXPECT_EQ(ReadFile(dir / "morvalin.png"), ReadFile(dir / "libpng.png")) << width << "x" << height;
    }
}
