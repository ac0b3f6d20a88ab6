// Bitmaps as other programs write them (ImageMagick, netpbm, Pillow) and
// the kinds no writer makes, built here: each converted and compared pixel
// for pixel with an independent reader of the same file.
// POSIX only: the writers and readers run through the shell.
#include <gtest/gtest.h>
#include <png.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bmp_builder.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

// ImageMagick's own program: `convert` may be another program's name.
const char* const kImageMagick =
    "IM=$(command -v convert-im6.q16 || command -v magick || command -v convert-im7.q16) || "
    "{ echo 'ImageMagick is missing' >&2; exit 3; }; ";

// Red, green and blue bytes of `bmp` (and alpha, for `mode` "RGBA"), top
// row first, as a reader other than the program gives them: Pillow,
// ImageMagick or netpbm.
std::string DecodedBy(const std::string& reader, const TempDir& dir, const std::string& bmp,
                      const std::string& mode = "RGB") {
    const std::string toRgb =
        "/usr/bin/python3 -c 'import sys, io; from PIL import Image; "
        "sys.stdout.buffer.write(Image.open(io.BytesIO(sys.stdin.buffer.read())).convert(\"" + mode +
        "\").tobytes())'";
    std::string command;
    if (reader == "Pillow")
        command = toRgb + " < " + bmp;
    else if (reader == "ImageMagick")
        command = std::string(kImageMagick) + "\"$IM\" " + bmp + " -alpha off -depth 8 ppm:- | " + toRgb;
    else
        command = "bmptopnm " + bmp + " | " + toRgb;
    const RunResult run = RunShell("set -e; " + command, dir.path());
    EXPECT_EQ(run.exitStatus, 0) << reader << " could not read " << bmp << ": " << run.err;
    return run.out;
}

std::string PngAsRgb(const PngImage& png, size_t* colours) {
    std::string rgb;
    std::set<uint32_t> distinct;
    for (uint32_t y = 0; y < png.height; ++y)
        for (uint32_t x = 0; x < png.width; ++x) {
            const uint32_t colour = PngColourAt(png, x, y);
            distinct.insert(colour);
            rgb += static_cast<char>(colour >> 16);
            rgb += static_cast<char>(colour >> 8);
            rgb += static_cast<char>(colour);
        }
    *colours = distinct.size();
    return rgb;
}

// A 61 x 47 picture of gradients in every channel: an odd width, so that
// every depth pads its rows.
BmpSpec Gradients() {
    BmpSpec bitmap;
    bitmap.width = 61;
    bitmap.height = 47;
    for (int y = 0; y < bitmap.height; ++y)
        for (int x = 0; x < bitmap.width; ++x)
            bitmap.pixels.push_back(static_cast<uint32_t>((x * 4 % 256) << 16 | (y * 5 % 256) << 8 | ((x + y) * 3 % 256)));
    return bitmap;
}

// Codes no writer here makes: deltas within a row and across rows, absolute
// runs of odd lengths, an early end. `pixels` are the indices the codes
// mean, top row first; pixels a delta or the early end skips are index 0.
BmpSpec Rle8WithDeltas() {
    BmpSpec bitmap;
    bitmap.bitCount = 8;
    bitmap.width = 13;
    bitmap.height = 6;
    for (int i = 0; i < 256; ++i) bitmap.palette.push_back(static_cast<uint32_t>(i * 0x010307) & 0xFFFFFF);
    bitmap.compression = 1;
    bitmap.codes = {5, 10, 0, 3, 1, 2, 3, 0, 3, 9, 0, 2, 2, 0, 0, 0,  // row 0: a delta within the row
                    0, 2, 4, 2,                                       // to row 2, column 4
                    9, 40, 0, 0, 13, 50, 0, 0, 0, 5, 7, 8, 9, 10, 11, 0, 0, 1};
    bitmap.pixels = {7,  8,  9,  10, 11, 0,  0,  0,  0,  0,  0,  0,  0,   // row 5: absolute run, then the end
                     50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50,  // row 4
                     0,  0,  0,  0,  40, 40, 40, 40, 40, 40, 40, 40, 40,  // row 3, from the delta's column
                     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,   // rows 2 and 1: skipped
                     0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,  0,
                     10, 10, 10, 10, 10, 1,  2,  3,  9,  9,  9,  0,  0};  // row 0
    return bitmap;
}

// An indexed picture of `bitCount` bits with these colours.
BmpSpec Indexed(int bitCount, int32_t width, int32_t height, std::vector<uint32_t> palette,
                uint32_t (*pixel)(int32_t x, int32_t y)) {
    BmpSpec bitmap;
    bitmap.bitCount = bitCount;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.palette = std::move(palette);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) bitmap.pixels.push_back(pixel(x, y));
    return bitmap;
}

BmpSpec Rle4Runs() {
    std::vector<uint32_t> colours;
    for (uint32_t i = 0; i < 16; ++i) colours.push_back(i * 0x0F0D0B);
    BmpSpec bitmap = Indexed(4, 23, 9, colours, [](int32_t x, int32_t y) { return uint32_t((x / 3 + y) % 16); });
    bitmap.compression = 2;
    bitmap.codes = EncodeRle(bitmap);
    return bitmap;
}

BmpSpec TwoBit() {
    return Indexed(2, 29, 7, {0x000000, 0xFF8000, 0x2040FF, 0xFFFFFF},
                   [](int32_t x, int32_t y) { return uint32_t((x + 2 * y) % 4); });
}

// The red, green and blue bytes an indexed picture built here means.
std::string MeantRgb(const BmpSpec& bitmap) {
    std::string rgb;
    for (uint32_t index : bitmap.pixels) {
        const uint32_t colour = bitmap.palette.at(index);
        rgb += static_cast<char>(colour >> 16);
        rgb += static_cast<char>(colour >> 8);
        rgb += static_cast<char>(colour);
    }
    return rgb;
}

// A reading that scaled narrow channels to 8 bits rounding down (Pillow's)
// made to follow the rule browsers and the suites' references follow,
// rounding to nearest: the channel's own value is recovered from the byte
// (rounding down loses none) and scaled again. `bits` holds the red, green
// and blue widths.
std::string ScaledToNearest(const std::string& roundedDown, const int (&bits)[3]) {
    std::string rgb = roundedDown;
    for (size_t i = 0; i < rgb.size(); ++i) {
        const uint32_t max = (1u << bits[i % 3]) - 1;
        const uint32_t value = (static_cast<uint8_t>(rgb[i]) * max + 127) / 255;
        rgb[i] = static_cast<char>((value * 255 + max / 2) / max);
    }
    return rgb;
}

}  // namespace

// What each writer makes of a picture converts to the pixels an independent
// reader sees in it; a file built here, to the pixels its codes mean (a
// reader of another project is an oracle only for what such writers make:
// releases differ on files no writer makes). A picture of at most 256 colours becomes an 8-bit
// palette PNG whatever the depth of its file.
TEST(OtherWriters, EveryKindConvertsToThePixelsAnotherReaderSees) {
    struct Case {
        const char* name;
        std::string write;   // shell command turning src.bmp into pic.bmp; empty: the bitmap below
        const char* reader;  // Pillow, ImageMagick or netpbm: where the others read no such file or disagree
        BmpSpec built;       // indices and palette, its pixels those meant
        int narrowBits[3] = {0, 0, 0};  // red, green, blue widths of a 16-bit file; 0: 8 bits
        bool alpha = false;  // the file's alpha is compared too
    };
    const std::string im = std::string(kImageMagick) + "\"$IM\" src.bmp ";
    const std::string pnm = "bmptopnm src.bmp 2>/dev/null | ";
    const std::string pillow = "/usr/bin/python3 -c 'from PIL import Image; im = Image.open(\"src.bmp\"); ";
    const Case cases[] = {
        {"ImageMagick 5-6-5", im + "-define bmp:subtype=RGB565 pic.bmp", "Pillow", {}, {5, 6, 5}},
        {"ImageMagick 5-5-5 with masks", im + "-define bmp:subtype=RGB555 pic.bmp", "Pillow", {}, {5, 5, 5}},
        {"ImageMagick BMP3", im + "BMP3:pic.bmp", "Pillow", {}},
        {"ImageMagick 32-bit with alpha", im + "-alpha set -channel A -evaluate set 40% pic.bmp", "Pillow", {}, {}, true},
        {"ImageMagick 16 colours, 4-bit", im + "-colors 16 pic.bmp", "Pillow", {}},
        {"ImageMagick 1-bit", im + "-monochrome pic.bmp", "Pillow", {}},
        {"ImageMagick RLE8", im + "-colors 200 -compress RLE pic.bmp", "Pillow", {}},
        {"netpbm OS/2 1.x, 24-bit", pnm + "ppmtobmp -os2 > pic.bmp", "Pillow", {}},
        {"netpbm OS/2 1.x, 4-bit", pnm + "pnmquant 16 2>/dev/null | ppmtobmp -os2 -bpp=4 > pic.bmp", "Pillow", {}},
        {"netpbm 8-bit", pnm + "pnmquant 200 2>/dev/null | ppmtobmp -bpp=8 > pic.bmp", "Pillow", {}},
        {"netpbm 1-bit", pnm + "ppmtopgm | pgmtopbm | ppmtobmp -bpp=1 > pic.bmp", "Pillow", {}},
        {"Pillow 1-bit", pillow + "im.convert(\"1\").save(\"pic.bmp\")'", "ImageMagick", {}},
        {"Pillow 8-bit palette", pillow + "im.quantize(40).save(\"pic.bmp\")'", "ImageMagick", {}},
        {"Pillow 32-bit", pillow + "im.convert(\"RGBA\").save(\"pic.bmp\")'", "ImageMagick", {}},
        {"RLE8 deltas and an early end", "", "", Rle8WithDeltas()},
        {"RLE4 runs", "", "", Rle4Runs()},
        {"2-bit", "", "", TwoBit()},
    };
    TempDir dir;
    WriteFile(dir / "src.bmp", BuildBmp(Gradients()));
    for (const Case& c : cases) {
        if (c.write.empty()) {
            WriteFile(dir / "pic.bmp", BuildBmp(c.built));
        } else {
            const RunResult written = RunShell("set -e; " + c.write, dir.path());
            ASSERT_EQ(written.exitStatus, 0) << c.name << ": " << written.err;
        }
        const RunResult run = RunMorvalin({"pic.bmp", "pic.png"}, dir.path());
        ASSERT_EQ(run.exitStatus, 1) << c.name << ": " << run.out;
        const PngImage png = ReadPng(dir / "pic.png");
        ASSERT_TRUE(png.ok) << c.name;
        size_t colours = 0;
        if (c.alpha) {
            const RgbaImage rgba = ReadPngAsRgba(dir / "pic.png");
            EXPECT_EQ(std::string(rgba.pixels.begin(), rgba.pixels.end()), DecodedBy(c.reader, dir, "pic.bmp", "RGBA"))
                << c.name;
            EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB_ALPHA) << c.name;
            continue;
        }
        std::string expected = c.write.empty() ? MeantRgb(c.built) : DecodedBy(c.reader, dir, "pic.bmp");
        if (c.narrowBits[0] != 0) expected = ScaledToNearest(expected, c.narrowBits);
        EXPECT_EQ(PngAsRgb(png, &colours), expected) << c.name;
        if (colours <= 256) {
            EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE) << c.name;
        }
    }
}

// OS/2's Huffman 1-D bitmaps hold rows in a fax's one-dimensional code,
// which no bitmap writer here makes: ImageMagick writes the code itself, a
// fax page 1728 pixels wide, from a picture the test knows; wrapped in an
// OS/2 2.x header it converts to that picture, its first row at the bottom
// as bitmaps store rows. Runs of every length up to the page's width, so
// that make-up codes come too.
TEST(OtherWriters, AFaxCodedOs2BitmapConvertsToThePictureCoded) {
    constexpr int32_t kWidth = 1728;
    constexpr int32_t kHeight = 24;
    std::vector<uint8_t> black(static_cast<size_t>(kWidth) * kHeight, 0);
    uint32_t noise = 7;
    for (int32_t y = 0; y < kHeight; ++y) {
        int32_t x = 0;
        for (bool on = y % 3 == 0; x < kWidth; on = !on) {
            noise = noise * 1103515245u + 12345u;
            const int32_t spans[] = {1, 7, 63, 64, 65, 700, 1727};
            const int32_t run = y < 8 ? spans[(noise >> 16) % 7] : 1 + static_cast<int32_t>((noise >> 16) % 200);
            for (int32_t i = 0; i < run && x < kWidth; ++i, ++x) black[static_cast<size_t>(y) * kWidth + x] = on;
        }
    }
    std::string pbm = "P1\n" + std::to_string(kWidth) + " " + std::to_string(kHeight) + "\n";
    for (uint8_t b : black) pbm += b ? "1 " : "0 ";
    TempDir dir;
    WriteFile(dir / "page.pbm", std::vector<uint8_t>(pbm.begin(), pbm.end()));
    const RunResult coded = RunShell(std::string(kImageMagick) + "\"$IM\" page.pbm fax:page.g3", dir.path());
    ASSERT_EQ(coded.exitStatus, 0) << coded.err;

    BmpSpec bitmap;
    bitmap.bitCount = 1;
    bitmap.width = kWidth;
    bitmap.height = kHeight;
    bitmap.infoSize = 64;
    bitmap.compression = 3;
    bitmap.palette = {0xFFFFFF, 0x000000};
    bitmap.codes = ReadFile(dir / "page.g3");
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    const RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
    ASSERT_EQ(run.exitStatus, 1) << run.out;
    const PngImage png = ReadPng(dir / "pic.png");
    ASSERT_TRUE(png.ok);
    ASSERT_EQ(png.width, static_cast<uint32_t>(kWidth));
    ASSERT_EQ(png.height, static_cast<uint32_t>(kHeight));
    for (int32_t y = 0; y < kHeight; ++y)
        for (int32_t x = 0; x < kWidth; ++x)
            ASSERT_EQ(PngColourAt(png, x, y), black[static_cast<size_t>(kHeight - 1 - y) * kWidth + x] ? 0u : 0xFFFFFFu)
                << x << ", " << y;
}
