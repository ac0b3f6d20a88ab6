#include "conversion.h"

#include <new>
#include <vector>

#include "png_writer.h"
#include "progress.h"

namespace {

// What a pixel costs each pass, in units of about 1.3 ns on one processor
// (measured on 6000 x 4000 photographs, screenshots and 256-colour
// pictures): counting reads its bytes; a palette row is mapped and
// compressed; a true-colour row is filtered and compressed, far the
// dearest. A photograph's count stops within its first rows, so its
// progress is almost all writing; a picture of few colours is counted
// whole, about a tenth of its time.
constexpr uint64_t kCountCostPerByte = 1;
constexpr uint64_t kPaletteWriteCost = 30;
constexpr uint64_t kTrueColourWriteCost = 200;

}  // namespace

int PlanColors(BmpRows* bmp, ColorPlan* plan, Progress* progress, int16_t* readCode) {
    plan->reduce = false;
    const uint64_t rows = bmp->height > 0 ? static_cast<uint64_t>(bmp->height) : 0;
    progress->Start(rows, kCountCostPerByte * static_cast<uint64_t>(bmp->bytesPerPixel), kPaletteWriteCost);
    // A picture too large for the PNG writer goes straight to it to be
    // refused: counting its colours could only cost time.
    if (bmp->width <= 0 || bmp->height <= 0 || !PngWriterAcceptsSize(bmp->width, bmp->height)) return 1;
    plan->counter.reset(new (std::nothrow) ColorCounter(bmp->bytesPerPixel));
    if (plan->counter == nullptr) {
        *readCode = BMP_ERROR_ALLOCATION;
        return 0;
    }
    ColorCounter& counter = *plan->counter;
    const uint64_t width = static_cast<uint64_t>(bmp->width);
    int64_t counted = 0;
    bool fits = true;
    AlphaRange alpha;
    // A 16-bit picture's values are read to the end: one past its colour
    // table makes it a picture of 5-5-5 colours, counted again as such.
    const bool sixteen = bmp->type == IMAGE_PAL16;
    for (;;) {
        BmpStrip strip;
        if (!ReadBmpStrip(bmp, &strip, readCode)) return 0;
        if (strip.rows == 0) break;
        const uint64_t pixels = static_cast<uint64_t>(strip.rows) * width;
        if (sixteen && strip.pixels != nullptr &&
            ValuesPastTable(strip.pixels, static_cast<size_t>(pixels), bmp->paletteCount)) {
            if (!ReadSixteenBitsAsColours(bmp, readCode)) return 0;
            return PlanColors(bmp, plan, progress, readCode);
        }
        if (fits)
            fits = strip.pixels != nullptr ? counter.Count(strip.pixels, static_cast<size_t>(pixels))
                                           : counter.CountZeros(pixels);
        if (bmp->alpha) {
            if (strip.pixels != nullptr)
                alpha.Add(strip.pixels, static_cast<size_t>(pixels));
            else
                alpha.AddZeros();  // rows the file never held
        }
        counted += strip.rows;
        progress->AddRowsRead(static_cast<uint64_t>(strip.rows));
        if (!fits && !sixteen && (!bmp->alpha || alpha.Kept())) break;
    }
    plan->alpha = bmp->alpha && alpha.Kept();
    if (!fits) {
        progress->EndReading(static_cast<uint64_t>(counted), kTrueColourWriteCost);
        // A pipe's rows after those read are read only once more: the
        // second pass takes them as they come.
        StopKeepingBmpRows(bmp);
        return 1;
    }
    ColorTable table;
    if (!counter.FillTable(&table)) {
        *readCode = BMP_ERROR_ALLOCATION;
        return 0;
    }
    SortColorTable(&table, 0, kColorTableSlots - 1);
    PlanPaletteReduction(&table, counter.Distinct(), bmp->type, bmp->palette.get(), bmp->paletteCount,
                         &plan->reduction);
    plan->reduce = true;
    progress->EndReading(static_cast<uint64_t>(counted), kPaletteWriteCost);
    return 1;
}

namespace {

// The rows of the second pass, as the writer asks for them. When it has
// none to give, readCode says why.
class ConvertedRows : public PngRowSource {
public:
    ConvertedRows(BmpRows* bmp, const ColorPlan* plan, Progress* progress)
        : bmp_(bmp), plan_(plan), progress_(progress) {}

    // Row buffers, once the writer is known to ask for rows; false when
    // there is no memory for them.
    bool Prepare() {
        stride_ = static_cast<size_t>(bmp_->width) * static_cast<size_t>(bmp_->bytesPerPixel);
        try {
            if (plan_->reduce) {
                mapped_.resize(static_cast<size_t>(bmp_->width));
                zeroRow_.assign(static_cast<size_t>(bmp_->width), plan_->reduction.zeroIndex);
            } else {
                zeroRow_.assign(stride_, 0);
            }
        } catch (const std::bad_alloc&) {
            return false;
        }
        return true;
    }

    const uint8_t* NextRow() override {
        if (inStrip_ == strip_.rows) {
            if (!ReadBmpStrip(bmp_, &strip_, &readCode)) return nullptr;
            inStrip_ = 0;
            if (strip_.rows == 0) {
                readCode = BMP_ERROR_GONE;  // a row asked for past the last: the writer's mistake
                return nullptr;
            }
        }
        const int64_t row = inStrip_++;
        // A row handed over is as good as written: the writer asks for the
        // next only once it has taken this one.
        progress_->AddRowsWritten(1);
        if (strip_.pixels == nullptr) return zeroRow_.data();
        const uint8_t* pixels = strip_.pixels + static_cast<size_t>(row) * stride_;
        if (!plan_->reduce) return pixels;
        if (!plan_->counter->MapPixels(pixels, static_cast<size_t>(bmp_->width), plan_->reduction.newIndex,
                                       mapped_.data())) {
            // A value the first pass never met: the file changed in between.
            readCode = BMP_ERROR_CHANGED;
            return nullptr;
        }
        return mapped_.data();
    }
    // A pipe whose rows are read only once cannot give them again for a
    // second attempt at the file.
    bool CanRestart() const override { return BmpRowsCanRestart(bmp_); }
    bool Restart() override {
        strip_ = BmpStrip();
        inStrip_ = 0;
        return RestartBmpRows(bmp_, &readCode) != 0;
    }
    void Finish() override { CloseBmp(bmp_); }

    int16_t readCode = 0;

private:
    BmpRows* bmp_;
    const ColorPlan* plan_;
    Progress* progress_;
    size_t stride_ = 0;  // of a row as read
    BmpStrip strip_;
    int64_t inStrip_ = 0;           // rows of the strip handed out
    std::vector<uint8_t> mapped_;   // a reduced row
    std::vector<uint8_t> zeroRow_;  // a row the file never held, as written
};

}  // namespace

int WriteConvertedPng(BmpRows* bmp, const ColorPlan* plan, const char* output, const PngWriteSettings& settings,
                      Progress* progress, PngWriteReport* report, int16_t* readCode, int16_t* writeCode) {
    PngPicture picture;
    picture.bytesPerPixel = bmp->bytesPerPixel;
    picture.width = bmp->width;
    picture.height = bmp->height;
    picture.alpha = plan->alpha;
    picture.profile = bmp->profile.get();
    picture.profileBytes = bmp->profileBytes;
    if (plan->reduce) {
        picture.type = IMAGE_PAL8;
        picture.paletteCount = plan->reduction.paletteCount;
        picture.palette = plan->reduction.palette;
    } else {
        picture.type = bmp->type;
        picture.paletteCount = bmp->paletteCount;
        picture.palette = bmp->palette.get();
    }
    ConvertedRows rows(bmp, plan, progress);
    // Buffers for a row only once the writer will ask for rows.
    if (bmp->width > 0 && bmp->height > 0 && PngWriterAcceptsSize(bmp->width, bmp->height) && !rows.Prepare()) {
        *readCode = BMP_ERROR_ALLOCATION;
        return 0;
    }
    if (!RestartBmpRows(bmp, readCode)) return 0;
    if (SavePngRows(output, picture, &rows, settings, report, writeCode)) return 1;
    if (*writeCode == PNG_ERROR_ROWS) *readCode = rows.readCode;
    return 0;
}
