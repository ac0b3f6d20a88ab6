// Speed of each stage of a conversion on full-HD pictures, next to libpng
// writing the same pixels on its own: the limit SavePng should stay close to.
//   build/bench/morvalin_bench   (configure with -DMORVALIN_BENCH=ON)
#include <benchmark/benchmark.h>
#include <png.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "colour.h"
#include "image.h"
#include "png_writer.h"

namespace {

constexpr int32_t kWidth = 1920;
constexpr int32_t kHeight = 1080;

std::string TempPath(const char* name) {
    return std::string("/tmp/morvalin-bench-") + std::to_string(getpid()) + "-" + name;
}

// A smooth gradient with noise (many colours), or flat bands (16 colours).
BmpSpec Picture(bool fewColours) {
    BmpSpec bitmap;
    bitmap.bitCount = 24;
    bitmap.width = kWidth;
    bitmap.height = kHeight;
    bitmap.pixels.resize(static_cast<size_t>(kWidth) * kHeight);
    uint32_t noise = 12345;
    for (int32_t y = 0; y < kHeight; ++y) {
        for (int32_t x = 0; x < kWidth; ++x) {
            noise = noise * 1103515245 + 12345;
            uint32_t v = fewColours ? ((x / 120) * 0x0F0F0F) & 0xFFFFFF
                                    : (static_cast<uint32_t>(x * 255 / kWidth) << 16) |
                                          (static_cast<uint32_t>(y * 255 / kHeight) << 8) | ((noise >> 16) & 0x3F);
            bitmap.pixels[static_cast<size_t>(y) * kWidth + x] = v;
        }
    }
    return bitmap;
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
    const std::vector<uint8_t> bytes = BuildBmp(Picture(false));
    FILE* file = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    for (auto _ : state) {
        ImageData image;
        int16_t code = 0;
        benchmark::DoNotOptimize(ReadBmp(&image, path.c_str(), &code));
    }
    std::remove(path.c_str());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes.size()));
}

void BM_OptimizePalette(benchmark::State& state) {
    const bool few = state.range(0) != 0;
    const ImageData original = Load(few);
    for (auto _ : state) {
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
        // A new file each time: replacing one adds an fsync before the rename.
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
    const int channels = few ? 1 : 3;
    std::vector<png_byte> pixels(static_cast<size_t>(kWidth) * kHeight * channels);
    const uint8_t* bits = GetImageBits(&image);
    for (size_t p = 0; p < static_cast<size_t>(kWidth) * kHeight; ++p) {
        if (few) {
            pixels[p] = bits[p];
        } else {
            pixels[3 * p] = bits[4 * p + 2];
            pixels[3 * p + 1] = bits[4 * p + 1];
            pixels[3 * p + 2] = bits[4 * p];
        }
    }
    std::vector<png_bytep> rows(kHeight);
    for (int32_t y = 0; y < kHeight; ++y) rows[y] = &pixels[static_cast<size_t>(y) * kWidth * channels];
    std::vector<png_color> plte(256, png_color{0, 0, 0});
    const std::string path = TempPath("alone.png");
    for (auto _ : state) {
        FILE* file = std::fopen(path.c_str(), "wb");
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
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
BENCHMARK(BM_OptimizePalette)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SavePng)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibpngAlone)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
