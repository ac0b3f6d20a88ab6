#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "failure.h"
#include "parallel_idat.h"
#include "platform.h"
#include "png_writer.h"
#include "row_filter.h"

namespace {

constexpr int kPlteEntries8 = 256;
// The name image editors give an embedded profile.
constexpr const char* kProfileName = "ICC profile";
constexpr int kPlteEntries16 = 65536;

// Buffers the libpng calls read from. They live in SavePngRows, outside the
// function that calls setjmp, because a long jump skips destructors.
struct WriteBuffers {
    // What libpng said when it refused the profile, else empty.
    char profileRefused[200] = {};
    // What libpng said when it stopped the write, and errno then (its
    // "Write Error" is the file system's refusal).
    char libpngError[200] = {};
    int errorErrno = 0;
    // libpng's warnings about the profile are the writer's to say.
    bool quietWarnings = false;
    // The threads' stream was not kept: the file is to be written again.
    bool idatNotKept = false;
    std::vector<png_color> plte;
    std::vector<png_byte> trns;  // a palette's alphas, up to the last that is not opaque
    RgbRows rgb;  // true colour
};

// png_set_filter's flag for each filter type.
constexpr int kFilterFlags[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                                 PNG_FILTER_PAETH};

// The PLTE table, before the header is written.
bool PreparePalette(const PngPicture& picture, WriteBuffers* buffers) {
    if (!IsIndexedType(picture.type)) return true;
    try {
        // Entries the image does not define stay zero (black), and a
        // palette count larger than the table is clamped to it.
        const int entries = picture.type == IMAGE_PAL8 ? kPlteEntries8 : kPlteEntries16;
        buffers->plte.assign(entries, png_color{0, 0, 0});
        const int used = picture.paletteCount < entries ? picture.paletteCount : entries;
        const uint8_t* quads = picture.palette;
        for (int i = 0; i < used; ++i) {
            const uint8_t* quad = quads + static_cast<size_t>(i) * kQuadBytes;
            buffers->plte[i] = png_color{quad[kQuadRed], quad[kQuadGreen], quad[kQuadBlue]};
        }
        if (picture.alpha && picture.type == IMAGE_PAL8) {
            int entries = 0;  // the opaque entries after the last that is not are left out
            for (int i = 0; i < used; ++i)
                if (quads[static_cast<size_t>(i) * kQuadBytes + kQuadFourth] != 255) entries = i + 1;
            buffers->trns.resize(static_cast<size_t>(entries));
            for (int i = 0; i < entries; ++i) buffers->trns[i] = quads[static_cast<size_t>(i) * kQuadBytes + kQuadFourth];
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

// Row buffers, sized by the picture: only once libpng has accepted its
// header, so that a picture it refuses costs nothing here.
bool PrepareRows(const PngPicture& picture, WriteBuffers* buffers) {
    return IsIndexedType(picture.type) || buffers->rgb.Prepare(picture.width, static_cast<int>(PngPixelBytes(picture)));
}

// libpng's error and warning handlers, as its own defaults write them, with
// the error kept for the caller's words.
void OnLibpngError(png_structp png, png_const_charp message) {
    WriteBuffers* buffers = static_cast<WriteBuffers*>(png_get_error_ptr(png));
    buffers->errorErrno = errno;
    std::snprintf(buffers->libpngError, sizeof buffers->libpngError, "%s", message);
    std::fprintf(stderr, "libpng error: %s\n", message);
    png_longjmp(png, 1);
}

void OnLibpngWarning(png_structp png, png_const_charp message) {
    const WriteBuffers* buffers = static_cast<const WriteBuffers*>(png_get_error_ptr(png));
    if (!buffers->quietWarnings) std::fprintf(stderr, "libpng warning: %s\n", message);
}

// Whether libpng takes the profile for this picture: asked of a write of
// its own, so that a profile it refuses, which it reports as an error, ends
// nothing but the profile. The write goes as far as the header and the
// profile's chunk, into nothing: libpng releases differ in where they check
// a profile (libpng 1.6.39 when it is set, later ones also when its chunk
// is written). Only trivially destructible locals: libpng's error handler
// jumps back here.
bool LibpngTakesProfile(const PngPicture& picture, int colorType, int depth, WriteBuffers* buffers) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, buffers,
        [](png_structp refusing, png_const_charp message) {
            WriteBuffers* kept = static_cast<WriteBuffers*>(png_get_error_ptr(refusing));
            std::snprintf(kept->profileRefused, sizeof kept->profileRefused, "%s", message);
            png_longjmp(refusing, 1);
        },
        [](png_structp refusing, png_const_charp message) {
            WriteBuffers* kept = static_cast<WriteBuffers*>(png_get_error_ptr(refusing));
            std::snprintf(kept->profileRefused, sizeof kept->profileRefused, "%s", message);
        });
    png_infop info = png == nullptr ? nullptr : png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        std::snprintf(buffers->profileRefused, sizeof buffers->profileRefused, "there is no memory for it");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, nullptr, [](png_structp, png_bytep, size_t) {}, nullptr);
    png_set_IHDR(png, info, picture.width, picture.height, depth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_PLTE(png, info, buffers->plte.data(), static_cast<int>(buffers->plte.size()));
    png_set_iCCP(png, info, kProfileName, PNG_COMPRESSION_TYPE_BASE, picture.profile,
                 static_cast<png_uint_32>(picture.profileBytes));
    const bool taken = png_get_valid(png, info, PNG_INFO_iCCP) != 0;
    if (taken) png_write_info(png, info);
    png_destroy_write_struct(&png, &info);
    if (taken) {
        buffers->profileRefused[0] = '\0';
    } else if (buffers->profileRefused[0] == '\0') {
        std::snprintf(buffers->profileRefused, sizeof buffers->profileRefused, "libpng refused it");
    }
    return taken;
}

// Hands libpng the profile it takes, before the header is written. Its
// warnings about it (one that matches sRGB is written as it is, with a
// warning of that) stay with the writer until the header is written: the
// profile is the file's, and it is carried as it is.
void SetProfile(png_structp png, png_infop info, const PngPicture& picture, int colorType, int depth,
                WriteBuffers* buffers) {
    if (picture.profile == nullptr || picture.profileBytes == 0) return;
    if (!LibpngTakesProfile(picture, colorType, depth, buffers)) return;
    buffers->quietWarnings = true;
    png_set_iCCP(png, info, kProfileName, PNG_COMPRESSION_TYPE_BASE, picture.profile,
                 static_cast<png_uint_32>(picture.profileBytes));
}

// Everything before the image data, the one place for both ways of writing
// it: IHDR, iCCP, PLTE and tRNS. False for a type the writer does not know.
bool WriteChunksBeforeIdat(png_structp png, png_infop info, const PngPicture& picture, WriteBuffers* buffers) {
    int colorType = PNG_COLOR_TYPE_PALETTE;
    // libpng refuses a 16-bit palette header: such an image ends in 999.
    int depth = picture.type == IMAGE_PAL16 ? 16 : 8;
    if (picture.type == IMAGE_RGB)
        colorType = picture.alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB;
    else if (!IsIndexedType(picture.type))
        return false;
    png_set_IHDR(png, info, picture.width, picture.height, depth, colorType, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (IsIndexedType(picture.type)) {
        png_set_PLTE(png, info, buffers->plte.data(), static_cast<int>(buffers->plte.size()));
        if (!buffers->trns.empty())
            png_set_tRNS(png, info, buffers->trns.data(), static_cast<int>(buffers->trns.size()), nullptr);
    }
    SetProfile(png, info, picture, colorType, depth, buffers);
    png_write_info(png, info);
    buffers->quietWarnings = false;
    return true;
}

// Everything after the image data, for both ways of writing it: libpng's own
// end, or, after IDAT chunks libpng did not make (which its end would
// refuse), IEND as that end writes it for a picture without later chunks.
bool WriteChunksAfterIdat(png_structp png, png_infop info, bool idatByLibpng) {
    if (idatByLibpng) {
        png_write_end(png, info);
        return true;
    }
    return WritePngChunk(png, "IEND", nullptr, 0);
}

// Everything a write puts through libpng once its structures exist: the
// chunks before the image data, the data (on the plan's threads, or row by
// row through libpng) and the chunks after it. 1, or 0 with the reason in
// *code, or with buffers->idatNotKept where the threads' stream is to be
// written again. Only trivially destructible locals: libpng's error handler jumps
// over this frame, back to WritePngStream's.
int WriteChunksAndRows(png_structp png, png_infop info, const PngPicture& picture, PngRowSource* rows,
                       WriteBuffers* buffers, const IdatPlan& plan, int16_t* code) {
    if (!WriteChunksBeforeIdat(png, info, picture, buffers)) {
        *code = PNG_ERROR_TYPE;
        return 0;
    }
    if (plan.threads > 0) {
        if (!WriteIdatInParallel(png, picture, rows, plan, &buffers->idatNotKept, code)) return 0;
        if (!WriteChunksAfterIdat(png, info, false)) {
            *code = PNG_ERROR_WRITE;
            return 0;
        }
        return 1;
    }
    if (!PrepareRows(picture, buffers)) png_error(png, "out of memory for the rows");

    // libpng tries all five filters on every row of a true-colour picture
    // and keeps the one with the smallest sum. The same choice is found
    // here in a fraction of the time and handed to libpng, which then only
    // applies it. libpng makes the first row's choice itself (its filter
    // buffers are set up then), and limits the filters of pictures one
    // pixel wide or high, which are left to it altogether.
    const bool chooseFilters = picture.width > 1 && picture.height > 1;
    for (int32_t y = 0; y < picture.height; ++y) {
        const uint8_t* next = rows->NextRow();
        if (next == nullptr) {
            *code = PNG_ERROR_ROWS;
            return 0;
        }
        if (IsIndexedType(picture.type)) {
            png_bytep indexed = const_cast<png_bytep>(next);
            png_write_rows(png, &indexed, 1);
            continue;
        }
        png_bytep row = const_cast<png_bytep>(buffers->rgb.Next(next, picture.bytesPerPixel));
        if (chooseFilters && y > 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, kFilterFlags[buffers->rgb.ChooseFilter()]);
        png_write_rows(png, &row, 1);
    }
    return WriteChunksAfterIdat(png, info, true) ? 1 : 0;
}

// One write of the file through libpng, with one way out: whatever
// happens, the structures are destroyed here. Only trivially destructible
// locals, and the path after the long jump reads only `png` and `info`,
// which never change after setjmp, so libpng's error handler is safe to
// jump back.
int WritePngStream(FILE* file, const PngPicture& picture, PngRowSource* rows, WriteBuffers* buffers,
                   const IdatPlan& plan, int16_t* code) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, buffers, OnLibpngError, OnLibpngWarning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    int written = 0;
    if (info == nullptr) {
        *code = PNG_ERROR_LIBRARY;
    } else if (setjmp(png_jmpbuf(png))) {
        *code = PNG_ERROR_WRITE;
        written = 0;
    } else {
        png_init_io(png, file);
        written = WriteChunksAndRows(png, info, picture, rows, buffers, plan, code);
    }
    png_destroy_write_struct(&png, info != nullptr ? &info : nullptr);
    return written;
}

}  // namespace

PngWriteSettings PngWriteSettingsFromEnvironment() {
    PngWriteSettings settings;
    const char* asked = std::getenv("MORVALIN_THREADS");
    if (asked != nullptr && *asked >= '1' && *asked <= '9') {
        char* end = nullptr;
        const unsigned long count = std::strtoul(asked, &end, 10);
        if (*end == '\0') settings.threadsAsked = count < kMostIdatThreads ? static_cast<unsigned>(count) : kMostIdatThreads;
    }
    return settings;
}

std::string DescribeWriteFailure(const PngWriteReport& report, int16_t code) {
    if (!report.failure.empty()) return report.failure;
    if (code == PNG_ERROR_WRITE && report.fellBack) return "the threads' stream was not kept";
    const char* words = WordsOf(kPngCodes, code);
    return words != nullptr ? words : "it could not be written";
}

size_t PngPixelBytes(const PngPicture& picture) {
    if (IsIndexedType(picture.type)) return picture.type == IMAGE_PAL8 ? 1 : 2;
    return picture.alpha ? 4 : 3;
}

bool PngWriterAcceptsSize(int32_t width, int32_t height) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png == nullptr) return true;  // the writer will report it
    const bool fits = width <= 0 || height <= 0 ||
                      (static_cast<png_uint_32>(width) <= png_get_user_width_max(png) &&
                       static_cast<png_uint_32>(height) <= png_get_user_height_max(png));
    png_destroy_write_struct(&png, nullptr);
    return fits;
}

int SavePngRows(const char* path, const PngPicture& picture, PngRowSource* rows, const PngWriteSettings& settings,
                PngWriteReport* report, int16_t* errorCode) {
    PngWriteReport ignored;
    if (report == nullptr) report = &ignored;
    *report = PngWriteReport();
    if (path == nullptr || rows == nullptr) return Fail(errorCode, PNG_ERROR_ARGUMENT);
    if (picture.width == 0 || picture.height == 0) return Fail(errorCode, PNG_ERROR_EMPTY);
    // A picture with negative dimensions, or an indexed one without its
    // palette, is no picture to write.
    if (picture.width < 0 || picture.height < 0 ||
        (IsIndexedType(picture.type) && picture.palette == nullptr))
        return Fail(errorCode, PNG_ERROR_ARGUMENT);

    OutputFile output;
    errno = 0;
    if (!OpenOutput(path, &output)) {
        if (errno != 0) report->failure = std::strerror(errno);
        return Fail(errorCode, PNG_ERROR_OPEN);
    }

    WriteBuffers buffers;
    int16_t code = PNG_ERROR_WRITE;
    // The threads' stream is checked only once it is written, so it goes
    // where it can still be taken back, from rows that can be had again:
    // otherwise libpng writes its own stream.
    const bool canWriteAgain = OutputCanBeRewritten(&output) && rows->CanRestart();
    const IdatPlan plan = PlanIdat(picture, canWriteAgain, settings.threadsAsked);
    int written = PreparePalette(picture, &buffers) && WritePngStream(output.file, picture, rows, &buffers, plan, &code);
    if (!written && buffers.idatNotKept) {
        code = PNG_ERROR_WRITE;
        report->fellBack = true;
        if (!settings.fallbackIsError && RewindOutput(&output)) {
            if (rows->Restart())
                written = WritePngStream(output.file, picture, rows, &buffers, IdatPlan(), &code);
            else
                code = PNG_ERROR_ROWS;
        }
    }
    report->profileRefused = buffers.profileRefused;
    if (!written) {
        if (code == PNG_ERROR_WRITE && buffers.libpngError[0] != '\0')
            report->failure = std::strcmp(buffers.libpngError, "Write Error") == 0 && buffers.errorErrno != 0
                                  ? std::strerror(buffers.errorErrno)
                                  : buffers.libpngError;
        DiscardOutput(&output);
        return Fail(errorCode, code);
    }
    rows->Finish();
    // A failed flush, close or rename means the file was not written.
    errno = 0;
    if (!CommitOutput(&output)) {
        if (errno != 0) report->failure = std::strerror(errno);
        return Fail(errorCode, PNG_ERROR_WRITE);
    }
    report->written = output.written;
    return 1;
}
