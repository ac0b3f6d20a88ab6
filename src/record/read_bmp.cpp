#include <cstdint>
#include <cstring>
#include <utility>

#include "bmp_rows.h"
#include "failure.h"
#include "record.h"

namespace {

// Spreads `bytes` bytes of blue-green-red triples over quads whose fourth
// byte is 0. A last, incomplete triple keeps the bytes it has.
void ExpandRow(const uint8_t* in, size_t bytes, uint8_t* out) {
    const size_t whole = bytes / 3;
    size_t x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // Four bytes at a time with the fourth masked off, while that fourth byte
    // still lies inside the row.
    for (; x + 1 < whole; ++x) {
        uint32_t quad;
        std::memcpy(&quad, in + 3 * x, sizeof quad);
        quad &= 0x00FFFFFFu;
        std::memcpy(out + kQuadBytes * x, &quad, sizeof quad);
    }
#endif
    for (; x < whole; ++x) {
        out[kQuadBytes * x + kQuadBlue] = in[3 * x];
        out[kQuadBytes * x + kQuadGreen] = in[3 * x + 1];
        out[kQuadBytes * x + kQuadRed] = in[3 * x + 2];
        out[kQuadBytes * x + kQuadFourth] = 0;
    }
    for (size_t i = 0; i < bytes % 3; ++i) out[kQuadBytes * whole + i] = in[3 * whole + i];
}

int16_t FailAllocation(ImageData* image, int16_t* errorCode) {
    FreeImage(image);
    return Fail(errorCode, BMP_ERROR_ALLOCATION);
}


// The rows of `bmp` into a record made for them. 1, or 0 with the code.
int16_t ReadRows(BmpRows* bmp, ImageData* image, int16_t* errorCode) {
    int16_t code = 0;
    if (!InitImage(image, bmp->type, bmp->width, bmp->height, bmp->paletteCount)) return Fail(errorCode, BMP_ERROR_TYPE);
    if (GetImageBits(image) == nullptr) return FailAllocation(image, errorCode);
    if (bmp->type != IMAGE_RGB) {
        if (GetImagePalette(image) == nullptr) return FailAllocation(image, errorCode);
        std::memcpy(GetImagePalette(image), bmp->palette.get(), static_cast<size_t>(bmp->paletteCount) * kQuadBytes);
    }

    // The buffer is zero-filled: rows the file never held are left as they
    // are, so that their memory is never touched.
    const size_t stride = static_cast<size_t>(bmp->width) * static_cast<size_t>(image->bytesPerPixel);
    uint8_t* bits = GetImageBits(image);
    for (;;) {
        BmpStrip strip;
        if (!ReadBmpStrip(bmp, &strip, &code)) {
            if (code == BMP_ERROR_ALLOCATION) return FailAllocation(image, errorCode);
            FreeImage(image);
            return Fail(errorCode, code);
        }
        if (strip.rows == 0) break;
        if (strip.pixels != nullptr) {
            uint8_t* to = bits + static_cast<size_t>(strip.firstRow) * stride;
            if (bmp->bytesPerPixel == 3) {
                // The record holds quads.
                const size_t rowBytes = static_cast<size_t>(bmp->width) * 3;
                for (int64_t r = 0; r < strip.rows; ++r)
                    ExpandRow(strip.pixels + static_cast<size_t>(r) * rowBytes, rowBytes,
                              to + static_cast<size_t>(r) * stride);
            } else {
                std::memcpy(to, strip.pixels, static_cast<size_t>(strip.rows) * stride);
            }
        }
    }
    int64_t begin = 0;
    int64_t end = 0;
    GetHeldRows(bmp, &begin, &end);
    const size_t width = static_cast<size_t>(bmp->width > 0 ? bmp->width : 0);
    image->filledBegin = static_cast<size_t>(begin) * width;
    image->filledEnd = static_cast<size_t>(end) * width;
    return 1;
}

}  // namespace

int16_t ReadBmp(ImageData* image, const char* path, int16_t* errorCode) {
    BmpRows bmp;
    int16_t code = 0;
    if (!OpenBmp(&bmp, path, &code)) {
        // The reader's own failures to allocate concern no record yet.
        return Fail(errorCode, code);
    }
    // The rows are read once into the record; a 16-bit picture's again, as
    // colours, where its values reach past its colour table.
    if (bmp.type != IMAGE_PAL16) StopKeepingBmpRows(&bmp);
    if (!ReadRows(&bmp, image, errorCode)) return 0;
    if (image->type == IMAGE_PAL16) {
        size_t begin = 0;
        size_t end = 0;
        GetFilledRange(image, &begin, &end);
        if (ValuesPastTable(GetImageBits(image) + 2 * begin, end - begin, image->paletteCount)) {
            FreeImage(image);
            if (!ReadSixteenBitsAsColours(&bmp, errorCode) || !ReadRows(&bmp, image, errorCode)) return 0;
        }
    }
    image->source = bmp.source;
    image->alpha = bmp.alpha;
    image->profile = std::move(bmp.profile);
    image->profileBytes = bmp.profileBytes;
    return 1;
}
