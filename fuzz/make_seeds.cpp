// Writes the fuzzer's seed corpus: small valid bitmaps of every bit count and
// broken ones of every kind the reader has to refuse or survive.
//   make_seeds DIRECTORY

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bmp_builder.h"

namespace {

BmpSpec Valid(int bitCount, int32_t width, int32_t height, bool topDown) {
    BmpSpec bitmap;
    bitmap.bitCount = bitCount;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.topDown = topDown;
    if (bitCount <= 16) bitmap.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (int32_t i = 0; i < width * height; ++i) {
        const uint32_t v = static_cast<uint32_t>(i * 2654435761u);
        bitmap.pixels.push_back(bitCount <= 16 ? (v >> 28) % 7 : v);
    }
    return bitmap;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    int written = 0;
    auto emit = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ++written;
    };

    for (int bitCount : {8, 16, 24, 32}) {
        const std::string bits = std::to_string(bitCount);
        for (int32_t width : {1, 2, 3, 5}) {
            emit("valid-" + bits + "-w" + std::to_string(width), BuildBmp(Valid(bitCount, width, 3, false)));
        }
        const std::vector<uint8_t> base = BuildBmp(Valid(bitCount, 3, 2, false));
        emit("topdown-" + bits, BuildBmp(Valid(bitCount, 3, 2, true)));
        emit("truncated-" + bits, std::vector<uint8_t>(base.begin(), base.end() - 5));
        emit("header-only-" + bits, std::vector<uint8_t>(base.begin(), base.begin() + 54));
        emit("bitfields-" + bits, WithU32(base, kOffCompression, 3));
        emit("rle-" + bits, WithU32(base, kOffCompression, 1));
        emit("huge-" + bits, WithU32(WithU32(base, kOffWidth, 0x7FFFFFFF), kOffHeight, 0x7FFFFFFF));
        emit("big-" + bits, WithU32(WithU32(base, kOffWidth, 65535), kOffHeight, 65535));
        emit("negative-width-" + bits, WithU32(base, kOffWidth, 0xFFFFFFFD));
        emit("min-height-" + bits, WithU32(base, kOffHeight, 0x80000000));
        emit("negative-colours-" + bits, WithU32(base, kOffColourCount, 0xFFFFFFFF));
        emit("many-colours-" + bits, WithU32(base, kOffColourCount, 0x00100000));
        emit("zero-colours-" + bits, WithU32(base, kOffColourCount, 0));
        emit("offset-past-end-" + bits, WithU32(base, kOffPixelOffset, 0xFFFFFFF0));
        emit("offset-in-header-" + bits, WithU32(base, kOffPixelOffset, 2));
        emit("info-size-0-" + bits, WithU32(base, kOffInfoSize, 0));
        emit("info-size-negative-" + bits, WithU32(base, kOffInfoSize, 0xFFFFFF00));
        emit("info-size-124-" + bits, WithU32(base, kOffInfoSize, 124));
        emit("empty-" + bits, BuildBmp(Valid(bitCount, 0, 0, false)));
    }
    const std::vector<uint8_t> base8 = BuildBmp(Valid(8, 3, 2, false));
    emit("bad-signature", WithU16(base8, 0, 'B' | 'A' << 8));
    emit("1-bit", WithU16(base8, kOffBitCount, 1));
    emit("4-bit", WithU16(base8, kOffBitCount, 4));
    emit("only-b", {'B'});
    emit("empty-file", {});
    emit("short-header", std::vector<uint8_t>(base8.begin(), base8.begin() + 30));

    BmpSpec manyColours = Valid(24, 20, 15, false);
    for (uint32_t i = 0; i < 300; ++i) manyColours.pixels[i] = i * 0x010203;
    emit("rgb-300-colours", BuildBmp(manyColours));
    BmpSpec manyValues = Valid(16, 20, 15, false);
    for (uint32_t i = 0; i < 300; ++i) manyValues.pixels[i] = i * 7;
    emit("pal16-300-values", BuildBmp(manyValues));
    BmpSpec direct = Valid(16, 7, 5, false);  // no colour table: 5-5-5 colours
    direct.palette.clear();
    for (uint32_t i = 0; i < direct.pixels.size(); ++i) direct.pixels[i] = i * 977;
    emit("rgb555-no-table", BuildBmp(direct));

    std::printf("wrote %d seeds to %s\n", written, dir.c_str());
    return 0;
}
