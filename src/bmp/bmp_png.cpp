#include "bmp_png.h"

#include <png.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>

#include "bmp_codes.h"
#include "failure.h"
#include "image.h"

struct PngStreamState {
    png_structp png = nullptr;
    png_infop info = nullptr;
    SourceStream* source = nullptr;
    uint32_t width = 0;   // as the stream says
    uint32_t height = 0;
    int64_t next = 0;     // the stream's next row
    bool ended = false;   // libpng stopped: the stream is cut short or broken
    std::unique_ptr<uint8_t[]> row;  // one decoded row of the stream
    ~PngStreamState() { png_destroy_read_struct(&png, &info, nullptr); }
};

void PngStreamStateDeleter::operator()(PngStreamState* state) const { delete state; }

namespace {

// libpng's errors end the rows the stream gives, in silence: what follows
// is zeros, as a file cut short gives.
void Stop(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void Ignore(png_structp, png_const_charp) {}

void ReadFromSource(png_structp png, png_bytep out, size_t length) {
    PngStreamState* state = static_cast<PngStreamState*>(png_get_io_ptr(png));
    if (state->source->Read(out, length) < length) png_error(png, "the stream ends early");
}

// The header and the transforms to quads. Only trivially destructible
// locals: libpng's error handler jumps back here.
int ReadHeader(PngStreamState* state, bool* alpha) {
    if (setjmp(png_jmpbuf(state->png))) return 0;
    png_set_read_fn(state->png, state, ReadFromSource);
    png_read_info(state->png, state->info);
    if (png_get_interlace_type(state->png, state->info) != PNG_INTERLACE_NONE) return 0;
    const int type = png_get_color_type(state->png, state->info);
    *alpha = (type & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(state->png, state->info, PNG_INFO_tRNS) != 0;
    png_set_expand(state->png);
    png_set_scale_16(state->png);
    png_set_gray_to_rgb(state->png);
    png_set_bgr(state->png);
    if (!*alpha) png_set_filler(state->png, 0, PNG_FILLER_AFTER);
    png_read_update_info(state->png, state->info);
    state->width = png_get_image_width(state->png, state->info);
    state->height = png_get_image_height(state->png, state->info);
    return png_get_rowbytes(state->png, state->info) == size_t{state->width} * kQuadBytes ? 1 : 0;
}

// The stream's next row into state->row; false where the stream ends.
bool ReadRow(PngStreamState* state) {
    if (setjmp(png_jmpbuf(state->png))) {
        state->ended = true;
        return false;
    }
    png_read_row(state->png, state->row.get(), nullptr);
    ++state->next;
    return true;
}

}  // namespace

int EmbeddedPng::Open(SourceStream* source, uint64_t offset, int64_t width, bool* alpha, int16_t* errorCode) {
    source_ = source;
    offset_ = offset;
    width_ = width;
    if (!Start(errorCode)) return 0;
    *alpha = alpha_;
    return 1;
}

int EmbeddedPng::Start(int16_t* errorCode) {
    state_.reset(new (std::nothrow) PngStreamState);
    if (state_ == nullptr) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    PngStreamState& state = *state_;
    state.source = source_;
    state.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Stop, Ignore);
    if (state.png != nullptr) state.info = png_create_info_struct(state.png);
    if (state.info == nullptr) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    source_->SeekTo(offset_);
    if (!ReadHeader(&state, &alpha_)) return Fail(errorCode, BMP_ERROR_UNSUPPORTED);
    state.row.reset(new (std::nothrow) uint8_t[size_t{state.width} * kQuadBytes]);
    if (state.row == nullptr) return Fail(errorCode, BMP_ERROR_ALLOCATION);
    return 1;
}

int EmbeddedPng::Rows(int64_t first, int64_t count, uint8_t* out, int16_t* errorCode) {
    const size_t width = static_cast<size_t>(width_);
    std::memset(out, 0, static_cast<size_t>(count) * width * kQuadBytes);
    // Rows already passed are had again only from the stream's start.
    if (state_ == nullptr || first < state_->next) {
        // The header read when the bitmap was opened: refused now, the file
        // has changed.
        int16_t code = 0;
        if (!Start(&code)) return Fail(errorCode, code == BMP_ERROR_ALLOCATION ? code : BMP_ERROR_CHANGED);
    }
    PngStreamState& state = *state_;
    const size_t kept = std::min<size_t>(width, state.width);
    for (int64_t row = state.next; row < first + count; ++row) {
        if (state.ended || row >= int64_t{state.height} || !ReadRow(&state)) break;
        if (row >= first) std::memcpy(out + static_cast<size_t>(row - first) * width * kQuadBytes, state.row.get(), kept * kQuadBytes);
    }
    return 1;
}

bool EmbeddedPng::EndedBefore(int64_t rows, int64_t* had) const {
    if (state_ == nullptr || !state_->ended) return false;
    *had = state_->next;
    return state_->next < rows && state_->next < int64_t{state_->height};
}
