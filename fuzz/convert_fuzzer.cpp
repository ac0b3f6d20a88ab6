// Runs one whole conversion on arbitrary bytes, as the program runs it:
// the bytes become a bitmap file, whose rows are counted and then read
// again to be written. The same conversion of the whole picture in memory
// (ReadBmp, OptimizePalette, SavePng) must give the same result and the
// same bytes, and so must the rows read from a pipe.
//
// Every input is also compressed, repeated into a longer stream, by the
// parallel compressor in small segments and by zlib: one differing byte
// aborts, and so does a conversion whose threads' stream was not kept.
//
// The harness skips inputs that declare more than kMaxPixels pixels (about a
// million) or more than kMaxColours colour-table entries. A few header bytes
// can declare a picture of many gigabytes whose missing pixels read as zero;
// converting it is correct but slow and would only measure memory bandwidth.
// The program itself has no such cap.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "conversion.h"
#include "deflate_differential.h"
#include "record.h"

namespace {

constexpr int64_t kMaxPixels = int64_t{1} << 20;
constexpr int64_t kMaxColours = int64_t{1} << 16;

int32_t ReadI32(const uint8_t* p) {
    return static_cast<int32_t>(static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                                static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24);
}

// The picture's size and colour count as the reader finds them: after a
// file header ("BM"), an array's header and a file header ("BA"), or none
// (a bitmap without its file header); an OS/2 1.x header has 16-bit sizes,
// and a short OS/2 2.x one may end before the colour count.
bool DeclaresTooMuch(const uint8_t* data, size_t size) {
    if (size < 2) return false;
    const size_t infoAt = data[0] == 'B' && data[1] == 'M' ? 14 : data[0] == 'B' && data[1] == 'A' ? 28 : 0;
    if (size < infoAt + 8) return false;
    const bool core = ReadI32(data + infoAt) == 12;
    if (core) return int64_t{data[infoAt + 4] | data[infoAt + 5] << 8} * (data[infoAt + 6] | data[infoAt + 7] << 8) > kMaxPixels;
    if (size < infoAt + 12) return false;
    const int64_t width = ReadI32(data + infoAt + 4);
    const int64_t height = ReadI32(data + infoAt + 8);
    const int64_t rows = height < 0 ? -height : height;
    if (width > 0 && rows > 0 && width * rows > kMaxPixels) return true;
    return size >= infoAt + 36 && ReadI32(data + infoAt + 32) > kMaxColours;
}

struct Paths {
    std::string input;
    std::string output;
    std::string rowsOutput;
    Paths() {
        const char* base = std::getenv("TMPDIR");
        const std::string dir = base != nullptr ? base : "/tmp";
        const std::string tag = std::to_string(getpid());
        input = dir + "/morvalin-fuzz-" + tag + ".bmp";
        output = dir + "/morvalin-fuzz-" + tag + ".png";
        rowsOutput = dir + "/morvalin-fuzz-" + tag + "-rows.png";
    }
};

std::string Contents(const std::string& path) {
    std::string bytes;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return bytes;
    char buffer[65536];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, file)) > 0;) bytes.append(buffer, n);
    std::fclose(file);
    return bytes;
}

// The program's conversion: a count of the rows, then the rows read again
// and written. The code is the reader's or the writer's.
bool ConvertInTwoPasses(const std::string& source, const std::string& output, int16_t* code) {
    BmpRows bmp;
    ColorPlan plan;
    int16_t readCode = 0;
    int16_t writeCode = 0;
    PngWriteReport report;
    const PngWriteSettings settings = PngWriteSettingsFromEnvironment();
    Progress progress;
    const bool converted = OpenBmp(&bmp, source.c_str(), &readCode) && PlanColors(&bmp, &plan, &progress, &readCode) &&
                           WriteConvertedPng(&bmp, &plan, output.c_str(), settings, &progress, &report, &readCode,
                                             &writeCode);
    // The threads' stream must always be kept.
    if (report.fellBack) std::abort();
    *code = writeCode != 0 && writeCode != PNG_ERROR_ROWS ? writeCode : readCode;
    return converted;
}

// A pipe holding the whole input, named as /dev/fd/N; -1 when the input
// does not fit the pipe (no writer may run beside the reader).
int PipeHolding(const uint8_t* data, size_t size, std::string* name) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    int capacity = fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
    if (capacity < 0) capacity = fcntl(fds[1], F_GETPIPE_SZ);
    if (capacity < 0 || size > static_cast<size_t>(capacity)) {
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    for (size_t done = 0; done < size;) {
        const ssize_t put = write(fds[1], data + done, size - done);
        if (put <= 0) std::abort();
        done += static_cast<size_t>(put);
    }
    close(fds[1]);
    *name = "/dev/fd/" + std::to_string(fds[0]);
    return fds[0];
}

// The same bytes read through a pipe, which cannot seek, must give the same
// record as the file: the reader replays what a backward seek needs.
void ExpectSameRecordThroughAPipe(const uint8_t* data, size_t size, const ImageData& fromFile,
                                  bool readFile, int16_t fileCode) {
    std::string name;
    const int fd = PipeHolding(data, size, &name);
    if (fd < 0) return;
    ImageData image;
    int16_t code = 0;
    const bool read = ReadBmp(&image, name.c_str(), &code);
    close(fd);
    if (read != readFile || (!read && code != fileCode)) std::abort();
    if (!read) return;
    const size_t pixels = ImagePixelCount(&image);
    auto same = [](const uint8_t* a, const uint8_t* b, size_t n) {
        return (a == nullptr) == (b == nullptr) && (a == nullptr || n == 0 || std::memcmp(a, b, n) == 0);
    };
    if (image.type != fromFile.type || image.width != fromFile.width || image.height != fromFile.height ||
        image.paletteCount != fromFile.paletteCount || image.filledBegin != fromFile.filledBegin ||
        image.filledEnd != fromFile.filledEnd ||
        !same(GetImagePalette(&image), GetImagePalette(&fromFile),
              static_cast<size_t>(image.paletteCount > 0 ? image.paletteCount : 0) * kQuadBytes) ||
        !same(GetImageBits(&image), GetImageBits(&fromFile), pixels * image.bytesPerPixel))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ExpectParallelDeflateMatchesZlib(data, size, 16 * 1024);
    if (DeclaresTooMuch(data, size)) return -1;  // not added to the corpus
    static const Paths paths;

    FILE* file = std::fopen(paths.input.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();

    ImageData image;
    int16_t code = 0;
    const bool read = ReadBmp(&image, paths.input.c_str(), &code);
    ExpectSameRecordThroughAPipe(data, size, image, read, code);
    bool saved = false;
    if (read) {
        OptimizePalette(&image);
        PngWriteReport report;
        saved = SavePngWith(paths.output.c_str(), &image, PngWriteSettingsFromEnvironment(), &report, &code);
        // The threads' stream must always be kept.
        if (report.fellBack) std::abort();
    }
    const std::string whole = Contents(paths.output);
    std::remove(paths.output.c_str());

    int16_t rowsCode = 0;
    const bool converted = ConvertInTwoPasses(paths.input, paths.rowsOutput, &rowsCode);
    if (converted != saved || (!converted && rowsCode != code) || Contents(paths.rowsOutput) != whole) std::abort();
    std::remove(paths.rowsOutput.c_str());

    std::string name;
    const int fd = PipeHolding(data, size, &name);
    if (fd >= 0) {
        const bool piped = ConvertInTwoPasses(name, paths.rowsOutput, &rowsCode);
        close(fd);
        if (piped != saved || (!piped && rowsCode != code) || Contents(paths.rowsOutput) != whole) std::abort();
        std::remove(paths.rowsOutput.c_str());
    }
    std::remove(paths.input.c_str());
    return 0;
}
