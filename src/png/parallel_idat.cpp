#include "parallel_idat.h"

#include <zlib.h>

#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "deflate.h"
#include "platform.h"
#include "row_filter.h"
#include "zlib_agreement.h"

namespace {

// libpng writes an IDAT chunk whenever its buffer of this size is full.
constexpr size_t kIdatChunkBytes = 8192;
// libpng gives zlib a smaller window when the image data and zlib's
// lookahead of 262 bytes fit in 16 KiB; above this the window is 32 KiB.
constexpr size_t kSmallImageBytes = 16384;

// The threads take 8-bit palette pictures and true colour only.
bool IsPalette8(const PngPicture& picture) { return picture.type == IMAGE_PAL8; }

// libpng's 1.6 series, whose IDAT writing is the same throughout, and a zlib
// release whose streams the program's compressor writes.
bool LibrariesReproduced() {
    return png_access_version_number() / 100 == 106 && ZlibReleaseWritesTheseBytes(zlibVersion());
}

// Asked only once a picture is found worth the threads: the first time, the
// running zlib is probed.
bool UnfilteredStreamsAgree() { return RunningZlibWritesTheSameBytes(DEFLATE_DEFAULT); }
bool FilteredStreamsAgree() { return RunningZlibWritesTheSameBytes(DEFLATE_FILTERED); }

// Smaller streams take zlib too little time for the threads to repay their
// start, whatever the picture: not even a sample is parsed to see.
constexpr size_t kFewestStreamBytes = 512 * 1024;

// The work on each byte that no parsing thread can take does not shrink
// with more threads: walking the parses on the calling thread, coding the
// blocks, checking the stream and making the rows, each on a thread of its
// own, about 9 ns a byte together. With n threads parsing bytes that take
// P ns each (zlib's time, or less where the threads search by four bytes),
// those keep about n * 9 / P processors busy, which the
// parsing threads leave them: past 4 processors, n = processors * P / (P +
// 9), to the nearest. Measured, the best counts against the rule's: on 15
// processors an 8-bit photograph of 12 megapixels (13 ns a byte) 10 and 9,
// where 5 took 70% longer; a 1080p photograph (30 ns) 11 and 11; a
// 12-megapixel one (41 ns) 12 and 12, where 13 took 7% longer and 15 8%; a
// photograph of fine detail (92 ns) 15 and 14, where 12 took 20% longer; on
// 8 processors the 12-megapixel photograph 7 and 7, where 6 took 17%
// longer and 8 8%. Up to 4 processors the helping threads are idle enough
// to share them.
constexpr double kHelpersNanosecondsPerByte = 9.0;

// One thread inflates about 3.6 ns a byte of a photograph's filtered rows;
// where the parsing threads write faster, two check it, and two code it,
// once the processors hold the helping threads too.
constexpr double kOneCheckNanosecondsPerByte = 3.6;

unsigned ThreadsBesideTheHelpers(unsigned processors, double perByte) {
    if (processors <= 4) return processors;
    const double fit = processors * perByte / (perByte + kHelpersNanosecondsPerByte);
    const unsigned threads = static_cast<unsigned>(fit + 0.5);
    return threads > 4 ? threads : 4;
}

}  // namespace

// On two processors the threads save about 35% of zlib's time, and add
// about 2 ns a byte (each segment's history hashed again, the check) and
// some milliseconds of start-up. Unfiltered rows cost the caller next to
// nothing to make: the threads pay from 12 ns a byte, where the saving less
// their cost still comes to 5 ms. Filtered rows are made on the calling
// thread while the others parse, where zlib would wait for them, which pays
// for the threads' extra bytes: from 4 ns a byte (a gradient), once the
// saving comes to 15 ms. Then as many threads as leave the helping threads
// their processors.
unsigned IdatThreadsThatPay(const DeflateSample& sample, unsigned threads) {
    const double perByte = sample.zlibNanosecondsPerByte;
    const double zlibMilliseconds = perByte * static_cast<double>(sample.streamBytes) / 1e6;
    const double threadsMilliseconds = 2.0 * static_cast<double>(sample.streamBytes) / 1e6;
    const bool zlibFaster = sample.strategy == DEFLATE_FILTERED
                                ? perByte < 4.0 || 0.35 * zlibMilliseconds < 15.0
                                : perByte < 12.0 || 0.35 * zlibMilliseconds - threadsMilliseconds < 5.0;
    if (zlibFaster) return 0;
    const double parse = sample.parseNanosecondsPerByte;
    unsigned room = ThreadsBesideTheHelpers(threads, parse);
    // Searching by four bytes, the parse may outrun one thread checking.
    // Measured on 15 processors, the best counts against the rule's: a
    // 12-megapixel photograph (27.5 ns a byte) 10-11 and 11, where 12 took
    // 10% longer with one thread checking; a 1080p one 10-11 and 11;
    // photographs of fine detail (about 50 ns) 13 and 13, where 11 took 17%
    // longer.
    if (room > 1 && parse / (room - 1) < kOneCheckNanosecondsPerByte && threads > 2 * kDeflateHelpingThreads &&
        room + kDeflateHelpingThreads > threads)
        room = threads - kDeflateHelpingThreads;
    return room < threads ? room : threads;
}

namespace {

DeflateStrategy StrategyFor(const PngPicture& picture) {
    // libpng filters true-colour rows and then asks zlib for Z_FILTERED.
    return IsPalette8(picture) ? DEFLATE_DEFAULT : DEFLATE_FILTERED;
}

// Rows as libpng hands them to zlib: the filter type, then the filtered bytes.
class RowMaker : public DeflateRows {
public:
    RowMaker(const PngPicture& picture, PngRowSource* source)
        : DeflateRows(1 + static_cast<size_t>(picture.width) * PngPixelBytes(picture),
                      static_cast<size_t>(picture.height)),
          picture_(picture),
          source_(source) {}

    // Row buffers for true colour; false when there is no memory for them.
    bool Prepare() {
        return IsPalette8(picture_) || rgb_.Prepare(picture_.width, static_cast<int>(PngPixelBytes(picture_)));
    }
    // Whether the compression stopped because the source had no row.
    bool failed() const { return failed_; }

    bool Produce(uint8_t* out) override {
        const uint8_t* next = source_->NextRow();
        if (next == nullptr) {
            failed_ = true;
            return false;
        }
        if (IsPalette8(picture_)) {
            out[0] = 0;  // libpng does not filter palette rows
            std::memcpy(out + 1, next, static_cast<size_t>(picture_.width));
        } else {
            rgb_.Next(next, picture_.bytesPerPixel);
            const int type = rgb_.ChooseFilter();
            out[0] = static_cast<uint8_t>(type);
            rgb_.Filter(type, out + 1);
        }
        return true;
    }

private:
    const PngPicture& picture_;
    PngRowSource* source_;
    RgbRows rgb_;  // true colour
    bool failed_ = false;
};

}  // namespace

// Only trivially destructible locals: libpng's error handler jumps back
// here. The caller's jump target is put back before returning, so that
// libpng never holds one into a frame that has returned.
bool WritePngChunk(png_structp png, const char* type, const uint8_t* data, size_t length) {
    jmp_buf caller;
    std::memcpy(&caller, png_jmpbuf(png), sizeof caller);
    if (setjmp(png_jmpbuf(png)) != 0) {
        std::memcpy(png_jmpbuf(png), &caller, sizeof caller);
        return false;
    }
    png_write_chunk(png, reinterpret_cast<png_const_bytep>(type), data, length);
    std::memcpy(png_jmpbuf(png), &caller, sizeof caller);
    return true;
}

namespace {

// The stream cut into chunks of libpng's size.
class IdatSink : public DeflateSink {
public:
    explicit IdatSink(png_structp png) : png_(png) {}
    bool Write(const uint8_t* data, size_t length) override {
        while (length > 0) {
            const size_t n = length < kIdatChunkBytes - used_ ? length : kIdatChunkBytes - used_;
            std::memcpy(buffer_ + used_, data, n);
            used_ += n;
            data += n;
            length -= n;
            if (used_ == kIdatChunkBytes && !Flush()) return false;
        }
        return true;
    }
    bool Flush() {
        if (used_ == 0) return true;
        const bool written = WritePngChunk(png_, "IDAT", buffer_, used_);
        used_ = 0;
        return written;
    }

private:
    png_structp png_;
    uint8_t buffer_[kIdatChunkBytes];
    size_t used_ = 0;
};

}  // namespace

IdatPlan PlanIdat(const PngPicture& picture, bool canWriteAgain, unsigned asked) {
    IdatPlan plan;
    if (!canWriteAgain || (picture.type != IMAGE_PAL8 && picture.type != IMAGE_RGB)) return plan;
    // libpng chooses the filters of pictures one pixel wide or high differently.
    if (picture.width < 2 || picture.height < 2) return plan;
    const size_t rowBytes = 1 + static_cast<size_t>(picture.width) * PngPixelBytes(picture);
    const bool fullWindow =
        rowBytes > kSmallImageBytes || static_cast<size_t>(picture.height) > kSmallImageBytes / rowBytes;
    if (!fullWindow) return plan;
    if (asked == 0 && rowBytes * static_cast<size_t>(picture.height) < kFewestStreamBytes) return plan;
    const unsigned processors = asked > 0 ? asked : AvailableProcessors();
    if (processors < 2 || !LibrariesReproduced()) return plan;
    plan.threads = processors < kMostIdatThreads ? processors : kMostIdatThreads;
    plan.threadsAskedFor = asked > 0;
    return plan;
}

int WriteIdatInParallel(png_structp png, const PngPicture& picture, PngRowSource* rows, const IdatPlan& plan,
                        bool* notKept, int16_t* errorCode) {
    *notKept = false;
    RowMaker maker(picture, rows);
    std::unique_ptr<IdatSink> sink(new (std::nothrow) IdatSink(png));
    if (!maker.Prepare() || sink == nullptr) {
        *notKept = true;
        return 0;
    }
    DeflateSettings settings;
    settings.threads = plan.threads;
    if (!plan.threadsAskedFor) settings.threadsFor = IdatThreadsThatPay;
    settings.threadsAllowed = IsPalette8(picture) ? UnfilteredStreamsAgree : FilteredStreamsAgree;
    settings.memoryLeft = MemoryLeftInControlGroup;
    int16_t code = 0;
    if (!DeflateRowsInParallel(maker, StrategyFor(picture), settings, *sink, &code)) {
        if (maker.failed())
            *errorCode = PNG_ERROR_ROWS;
        else if (code == DEFLATE_ERROR_SINK)
            *errorCode = PNG_ERROR_WRITE;
        else
            *notKept = true;
        return 0;
    }
    if (!sink->Flush()) {
        *errorCode = PNG_ERROR_WRITE;
        return 0;
    }
    return 1;
}
