#include <png.h>

#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "parallel_idat.h"
#include "platform.h"
#include "progress.h"
#include "png_writer.h"
#include "row_filter.h"

namespace {

constexpr int kPlteEntries8 = 256;
constexpr int kPlteEntries16 = 65536;

// Buffers the libpng calls read from. They live in SavePng, outside the
// function that calls setjmp, because a long jump skips destructors.
struct WriteBuffers {
    std::vector<png_color> plte;
    std::vector<png_bytep> rows;
    // Two RGB rows, this one and the one before, each behind zero padding.
    std::vector<png_byte> rgbRows;
    size_t rgbRowSpan = 0;
};

// png_set_filter's flag for each filter type.
constexpr int kFilterFlags[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                 PNG_FILTER_PAETH};

bool IsIndexed(int16_t type) { return type == IMAGE_PAL8 || type == IMAGE_PAL16; }

// The PLTE table, before the header is written.
bool PreparePalette(const ImageData* image, WriteBuffers* buffers) {
    if (!IsIndexed(image->type)) return true;
    try {
        // Entries the image does not define stay zero (black), and a
        // palette count larger than the table is clamped to it.
        const int entries = image->type == IMAGE_PAL8 ? kPlteEntries8 : kPlteEntries16;
        buffers->plte.assign(entries, png_color{0, 0, 0});
        const int used = image->paletteCount < entries ? image->paletteCount : entries;
        const uint8_t* quads = GetImagePalette(image);
        for (int i = 0; i < used; ++i) {
            const uint8_t* quad = quads + static_cast<size_t>(i) * kQuadBytes;
            buffers->plte[i] = png_color{quad[kQuadRed], quad[kQuadGreen], quad[kQuadBlue]};
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Row pointers or row buffers, sized by the picture: only once libpng has
// accepted its header, so that a picture it refuses costs nothing here.
bool PrepareRows(const ImageData* image, WriteBuffers* buffers) {
    try {
        if (IsIndexed(image->type)) {
            const size_t stride = static_cast<size_t>(image->width) * image->bytesPerPixel;
            png_bytep bits = const_cast<png_bytep>(GetImageBits(image));
            buffers->rows.resize(static_cast<size_t>(image->height));
            for (size_t r = 0; r < buffers->rows.size(); ++r) buffers->rows[r] = bits + r * stride;
        } else {
            // Zero padding in front of each row for the filter choice; one
            // byte more behind it, as pixels are stored four bytes at a time.
            buffers->rgbRowSpan = kRowFilterPadding + static_cast<size_t>(image->width) * 3 + 1;
            buffers->rgbRows.assign(2 * buffers->rgbRowSpan, 0);
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// The threads' stream was not kept: the file is to be written again.
constexpr int16_t kParallelNotKept = -1;

// Drives libpng, with the IDAT data compressed on `threads` threads when
// that is above 0. Only trivially destructible locals live here, and the
// error path after the long jump reads only `png` and `info`, which never
// change after setjmp, so libpng's error handler is safe to jump back.
int WritePngStream(FILE* file, const ImageData* image, WriteBuffers* buffers, unsigned threads,
                   int16_t* code) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) {
        *code = PNG_ERROR_LIBRARY;
        return 0;
    }
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        *code = PNG_ERROR_LIBRARY;
        return 0;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        *code = PNG_ERROR_WRITE;
        return 0;
    }
    png_init_io(png, file);
    png_set_write_status_fn(png, [](png_structp, png_uint_32, int) { AddProgress(1); });

    const int32_t width = image->width;
    const int32_t height = image->height;
    if (IsIndexed(image->type)) {
        // libpng refuses a 16-bit palette header: such an image ends in 999.
        const int depth = image->type == IMAGE_PAL8 ? 8 : 16;
        png_set_IHDR(png, info, width, height, depth, PNG_COLOR_TYPE_PALETTE,
                     PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png, info, buffers->plte.data(), static_cast<int>(buffers->plte.size()));
    } else if (image->type == IMAGE_RGB) {
        png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    } else {
        png_destroy_write_struct(&png, &info);
        *code = PNG_ERROR_TYPE;
        return 0;
    }
    png_write_info(png, info);
    if (threads > 0) {
        int16_t idatCode = 0;
        const int written = WriteIdatInParallel(png, image, threads, &idatCode);
        png_destroy_write_struct(&png, &info);
        if (!written) *code = idatCode == IDAT_ERROR_NOT_KEPT ? kParallelNotKept : PNG_ERROR_WRITE;
        return written;
    }
    if (!PrepareRows(image, buffers)) png_error(png, "out of memory for the rows");

    if (IsIndexed(image->type)) {
        png_write_image(png, buffers->rows.data());
    } else {
        const uint8_t* quads = GetImageBits(image);
        const size_t quadStride = static_cast<size_t>(width) * kQuadBytes;
        const size_t rowBytes = static_cast<size_t>(width) * 3;
        png_bytep row = buffers->rgbRows.data() + kRowFilterPadding;
        png_bytep previous = row + buffers->rgbRowSpan;  // zeros until the first row is done
        // libpng tries all five filters on every row of a true-colour picture
        // and keeps the one with the smallest sum. The same choice is found
        // here in a fraction of the time and handed to libpng, which then only
        // applies it. libpng makes the first row's choice itself (its filter
        // buffers are set up then), and limits the filters of pictures one
        // pixel wide or high, which are left to it altogether.
        const bool chooseFilters = width > 1 && height > 1;
        for (int32_t y = 0; y < height; ++y) {
            ConvertQuadsToRgb(quads + static_cast<size_t>(y) * quadStride, width, row);
            if (chooseFilters && y > 0)
                png_set_filter(png, PNG_FILTER_TYPE_BASE,
                               kFilterFlags[ChooseRowFilter(row, previous, rowBytes, 3)]);
            png_write_rows(png, &row, 1);
            std::swap(row, previous);
        }
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return 1;
}

std::atomic<unsigned long> fallbacks{0};

// Counts a fallback to libpng alone; true when it is to fail instead. Tests
// and fuzzers set the variable, so that a stream the threads got wrong, or a
// lack of memory or threads that sent the work back to libpng, is a failure
// they see; users get libpng's file without a word.
bool RecordFallback() {
    ++fallbacks;
    if (std::getenv("MORVALIN_FALLBACK_IS_ERROR") == nullptr) return false;
    std::fputs("morvalin: the threads' stream was not kept; libpng would have written the file alone\n", stderr);
    return true;
}

int Fail(int16_t* errorCode, int16_t code) {
    if (errorCode != nullptr) *errorCode = code;
    return 0;
}

}  // namespace

unsigned long ParallelFallbacks() { return fallbacks.load(); }

bool PngWriterAccepts(const ImageData* image) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return true;  // the writer will report it
    const bool fits = image->width <= 0 || image->height <= 0 ||
                      (static_cast<png_uint_32>(image->width) <= png_get_user_width_max(png) &&
                       static_cast<png_uint_32>(image->height) <= png_get_user_height_max(png));
    png_destroy_write_struct(&png, nullptr);
    return fits;
}

int SavePng(const char* path, const ImageData* image, int16_t* errorCode) {
    if (path == nullptr || image == nullptr) return Fail(errorCode, PNG_ERROR_ARGUMENT);
    if (image->width == 0 || image->height == 0) return Fail(errorCode, PNG_ERROR_EMPTY);
    // A record with negative dimensions or without its buffers holds no
    // picture to write.
    const bool known = image->type == IMAGE_RGB || IsIndexed(image->type);
    if (image->width < 0 || image->height < 0 ||
        (known && GetImageBits(image) == nullptr) ||
        (IsIndexed(image->type) && GetImagePalette(image) == nullptr))
        return Fail(errorCode, PNG_ERROR_ARGUMENT);

    OutputFile output;
    if (!OpenOutput(path, &output)) return Fail(errorCode, PNG_ERROR_OPEN);

    WriteBuffers buffers;
    int16_t code = PNG_ERROR_WRITE;
    // The threads' stream is checked only once it is written, so it goes
    // where it can still be taken back: an output written directly gets
    // libpng's own stream.
    const unsigned threads = OutputCanBeRewritten(&output) ? ParallelIdatThreads(image) : 0;
    int written = PreparePalette(image, &buffers) && WritePngStream(output.file, image, &buffers, threads, &code);
    if (!written && code == kParallelNotKept) {
        code = PNG_ERROR_WRITE;
        if (!RecordFallback() && RewindOutput(&output))
            written = WritePngStream(output.file, image, &buffers, 0, &code);
    }
    if (!written) {
        DiscardOutput(&output);
        return Fail(errorCode, code);
    }
    // A failed flush, close or rename means the file was not written.
    if (!CommitOutput(&output)) return Fail(errorCode, PNG_ERROR_WRITE);
    return 1;
}
