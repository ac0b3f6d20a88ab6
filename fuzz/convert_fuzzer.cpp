// Runs one whole conversion on arbitrary bytes, as the program runs it:
// the bytes become a bitmap file, then ReadBmp, OptimizePalette and SavePng.
//
// The harness skips inputs that declare more than kMaxPixels pixels (about a
// million) or more than kMaxColours colour-table entries. A few header bytes
// can declare a picture of many gigabytes whose missing pixels read as zero;
// converting it is correct but slow and would only measure memory bandwidth.
// The program itself has no such cap.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "colour.h"
#include "image.h"
#include "png_writer.h"

namespace {

constexpr int64_t kMaxPixels = int64_t{1} << 20;
constexpr int64_t kMaxColours = int64_t{1} << 16;

int32_t ReadI32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

bool DeclaresTooMuch(const uint8_t* data, size_t size) {
    if (size < 50) return false;
    const int64_t width = ReadI32(data + 18);
    const int64_t height = ReadI32(data + 22);
    const int64_t colours = ReadI32(data + 46);
    const int64_t rows = height < 0 ? -height : height;
    if (width > 0 && rows > 0 && width * rows > kMaxPixels) return true;
    return colours > kMaxColours;
}

struct Paths {
    std::string input;
    std::string output;
    Paths() {
        const char* base = std::getenv("TMPDIR");
        const std::string dir = base != nullptr ? base : "/tmp";
        const std::string tag = std::to_string(getpid());
        input = dir + "/morvalin-fuzz-" + tag + ".bmp";
        output = dir + "/morvalin-fuzz-" + tag + ".png";
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (DeclaresTooMuch(data, size)) return -1;  // not added to the corpus
    static const Paths paths;

    FILE* file = std::fopen(paths.input.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();

    ImageData image;
    int16_t code = 0;
    if (ReadBmp(&image, paths.input.c_str(), &code)) {
        OptimizePalette(&image);
        if (SavePng(paths.output.c_str(), &image, &code)) std::remove(paths.output.c_str());
    }
    std::remove(paths.input.c_str());
    return 0;
}
