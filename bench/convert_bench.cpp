// Speed of each stage of a conversion, next to libpng writing the same
// pixels on its own: the limit SavePng should stay close to. Reading is
// measured on a 12-megapixel file, the other stages on full HD.
//   build-bench/bench/morvalin_bench   (configure with -DMORVALIN_BENCH=ON)
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "record.h"

namespace {

// Each benchmark builds its picture from fixed noise seeds, does the setup outside its timed loop
// and then repeats one stage. Most pictures go through BuildBmp, a temporary file and ReadBmp, so
// later stages work on records as the reader makes them; Colours256 fills its record directly.
// Arguments of 0 and 1 choose the picture, and the label names the choice in the results.
// BM_SavePng and BM_LibpngAlone start from the same record, which makes their times comparable.
constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

// The process id keeps two runs at the same time from overwriting each other's files.
std::string TempPath(const char* name) {
    return std::string("/tmp/morvalin-bench-") + std::to_string(getpid()) + "-" + name;
}

// A smooth gradient with noise (many colours, like a photograph), or flat
// bands (16 colours).
BmpSpec Picture(bool fewColours, int32_t width = kWidth, int32_t height = kHeight) {
    BmpSpec bitmap;
    bitmap.bitCount = 24;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.pixels.resize(static_cast<size_t>(width) * height);
    // The seed is fixed, so every run measures the same pixels.
    uint32_t noise = 12345;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            noise = noise * 1103515245 + 12345;
            // At 1920 wide, x / 120 runs from 0 to 15, which gives the 16 bands; a wider picture
            // would get more. The other branch puts x in the red byte, y in the green one and six
            // bits of noise, 0 to 63, in the blue one.
            uint32_t v = fewColours ? ((x / 120) * 0x0F0F0F) & 0xFFFFFF
                                    : (static_cast<uint32_t>(x * 255 / width) << 16) |
                                          (static_cast<uint32_t>(y * 255 / height) << 8) | ((noise >> 16) & 0x3F);
            bitmap.pixels[static_cast<size_t>(y) * width + x] = v;
        }
    }
    return bitmap;
}

// Exactly 256 colours in short runs: the full count, every slot used.
ImageData Colours256() {
    ImageData image;
    if (!InitImage(&image, IMAGE_RGB, kWidth, kHeight, 0)) std::abort();
    uint8_t* bits = GetImageBits(&image);
    uint32_t noise = 777;
    for (size_t p = 0; p < static_cast<size_t>(kWidth) * kHeight; ++p) {
        noise = noise * 1103515245 + 12345;
        // Multiplying by 7 modulo 256 keeps the lowest bytes distinct, so no two values collide.
        // For 254 and 255 the product spills into the fourth byte (255 gives 0x010203F9), which is
        // why that byte is cleared below.
        const uint32_t c = (noise >> 24) * 0x010307u;  // 256 distinct quads
        std::memcpy(bits + 4 * p, &c, 4);
        bits[4 * p + 3] = 0;
    }
    return image;
}

ImageData Load(bool fewColours) {
    const std::string path = TempPath(fewColours ? "few.bmp" : "many.bmp");
    const std::vector<uint8_t> bytes = BuildBmp(Picture(fewColours));
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    ImageData image;
    int16_t code = 0;
    if (!ReadBmp(&image, path.c_str(), &code)) std::abort();
    // The file goes before the record is returned, so nothing is left in /tmp for the benchmarks
    // that use it.
    std::remove(path.c_str());
    return image;
}

// The record SavePng gets in a conversion: reduced when it can be.
ImageData LoadForWriting(bool fewColours) {
    ImageData image = Load(fewColours);
    OptimizePalette(&image);
    return image;
}

void BM_ReadBmp24(benchmark::State& state) {
    const std::string path = TempPath("read.bmp");
    const std::vector<uint8_t> bytes = BuildBmp(Picture(false, 4000, 3000));
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    for (auto _ : state) {
        // Declared inside the loop, so each pass starts from an empty record, and creating and
        // destroying it is part of the time.
        ImageData image;
        int16_t code = 0;
        benchmark::DoNotOptimize(ReadBmp(&image, path.c_str(), &code));
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
    state.SetLabel("12 MP");
}

// Counting alone: on a photograph it stops at the 257th value; on a picture
// of exactly 256 colours it counts every pixel and sorts the table.
void BM_CountColors(benchmark::State& state) {
    const bool photo = state.range(0) == 0;
    const ImageData image = photo ? Load(false) : Colours256();
    for (auto _ : state) {
        ColorTable table;
        benchmark::DoNotOptimize(CountColors(&image, &table));
    }
    // This counts the whole picture's pixels even when counting stops early, so the photograph's
    // rate is not the number of pixels visited per second.
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    state.SetLabel(photo ? "photograph: stops at the 257th value" : "256 colours: full count");
}

// The frequency sort of a full table: 256 used slots with many equal counts.
void BM_SortColorTable(benchmark::State& state) {
    ColorTable table;
    if (!InitColorTable(&table, kColorTableSlots)) std::abort();
    uint32_t counts[kColorTableSlots];
    uint32_t noise = 99;
    for (uint32_t& count : counts) {
        noise = noise * 1103515245 + 12345;
        // Counts run from 1 to 64: none is zero, so no slot looks unused, and 256 slots sharing 64
        // values must produce ties.
        count = 1 + (noise >> 16) % 64;
    }
    for (auto _ : state) {
        // Counts and order are restored before each sort, or later passes would start from the
        // previous result. This refill is inside the timed part.
        for (int32_t i = 0; i < kColorTableSlots; ++i) {
            table.slots[i].count = counts[i];
            table.order[i] = &table.slots[i];
        }
        benchmark::DoNotOptimize(SortColorTable(&table, 0, kColorTableSlots - 1));
    }
}

void BM_OptimizePalette(benchmark::State& state) {
    const bool few = state.range(0) != 0;
    const ImageData original = Load(few);
    for (auto _ : state) {
        // OptimizePalette changes the record it is given, so each pass needs a fresh copy of the
        // original; allocating and copying it are kept off the clock.
        state.PauseTiming();
        ImageData image;
        if (!InitImage(&image, IMAGE_RGB, kWidth, kHeight, 0)) std::abort();
        std::memcpy(GetImageBits(&image), GetImageBits(&original), static_cast<size_t>(kWidth) * kHeight * 4);
        state.ResumeTiming();
        benchmark::DoNotOptimize(OptimizePalette(&image));
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    state.SetLabel(few ? "16 colours" : "many colours");
}

void BM_SavePng(benchmark::State& state) {
    const bool few = state.range(0) != 0;
    const ImageData image = LoadForWriting(few);
    const std::string path = TempPath("out.png");
    for (auto _ : state) {
        int16_t code = 0;
        if (!SavePng(path.c_str(), &image, &code)) std::abort();
        // A new file each time, as in a first conversion.
        state.PauseTiming();
        std::remove(path.c_str());
        state.ResumeTiming();
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    state.SetLabel(few ? "palette" : "RGB");
}

// libpng alone, default settings, from ready-made rows: the speed limit.
void BM_LibpngAlone(benchmark::State& state) {
    const bool few = state.range(0) != 0;
    const ImageData image = LoadForWriting(few);
    // A reduced record holds one palette index per pixel, the others four bytes per pixel, which
    // become three in the PNG.
    const int channels = few ? 1 : 3;
    std::vector<png_byte> pixels(static_cast<size_t>(kWidth) * kHeight * channels);
    const uint8_t* bits = GetImageBits(&image);
    for (size_t p = 0; p < static_cast<size_t>(kWidth) * kHeight; ++p) {
        if (few) {
            pixels[p] = bits[p];
        } else {
            // The record stores blue, green, red and an unused byte, while PNG wants red first.
            // Pixel 2, for example, takes bytes 10, 9 and 8 into places 6, 7 and 8.
            pixels[3 * p] = bits[4 * p + 2];
            pixels[3 * p + 1] = bits[4 * p + 1];
            pixels[3 * p + 2] = bits[4 * p];
        }
    }
    std::vector<png_bytep> rows(kHeight);
    // The row pointers point into pixels, which must not be resized while they are in use.
    for (int32_t y = 0; y < kHeight; ++y) rows[y] = &pixels[static_cast<size_t>(y) * kWidth * channels];
    // A palette PNG needs its PLTE chunk before the pixel data, but the colours in it do not
    // affect how the indexes compress, so black entries will do.
    std::vector<png_color> plte(256, png_color{0, 0, 0});
    const std::string path = TempPath("alone.png");
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        // With no error handler given, libpng reports a failure by jumping back here, so this must
        // be set for each new write struct before the calls that follow.
        if (setjmp(png_jmpbuf(png))) std::abort();
        png_init_io(png, file);
        png_set_IHDR(png, info, kWidth, kHeight, 8, few ? PNG_COLOR_TYPE_PALETTE : PNG_COLOR_TYPE_RGB,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (few) png_set_PLTE(png, info, plte.data(), 256);
        png_write_info(png, info);
        png_write_image(png, rows.data());
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
    }
    std::remove(path.c_str());
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    state.SetLabel(few ? "palette" : "RGB");
}

}  // namespace

BENCHMARK(BM_ReadBmp24)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountColors)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortColorTable)->Unit(benchmark::kMicrosecond);
// Here and below, argument 1 is the picture of few colours; for BM_CountColors, 0 is the
// photograph and 1 the 256 colours.
BENCHMARK(BM_OptimizePalette)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavePng)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpngAlone)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
