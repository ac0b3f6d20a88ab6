#include <cstring>

#include "bmp_rows.h"
#include "image.h"
#include "progress.h"

namespace {

int16_t Fail(int16_t* errorCode, int16_t code) {
    if (errorCode != nullptr) *errorCode = code;
    return 0;
}

int16_t FailAllocation(ImageData* image, int16_t* errorCode) {
    FreeImage(image);
    return Fail(errorCode, BMP_ERROR_ALLOCATION);
}

}  // namespace

int16_t ReadBmp(ImageData* image, const char* path, int16_t* errorCode) {
    BmpRows bmp;
    int16_t code = 0;
    if (!OpenBmp(&bmp, path, &code)) {
        // The reader's own failures to allocate concern no record yet.
        return Fail(errorCode, code);
    }
    // The rows are read once, into the record.
    StopKeepingBmpRows(&bmp);
    if (!InitImage(image, bmp.type, bmp.width, bmp.height, bmp.paletteCount)) return Fail(errorCode, BMP_ERROR_TYPE);
    if (GetImageBits(image) == nullptr) return FailAllocation(image, errorCode);
    if (bmp.type != IMAGE_RGB) {
        if (GetImagePalette(image) == nullptr) return FailAllocation(image, errorCode);
        std::memcpy(GetImagePalette(image), bmp.palette.get(), static_cast<size_t>(bmp.paletteCount) * kQuadBytes);
    }

    // The buffer is zero-filled: rows the file never held are left as they
    // are, so that their memory is never touched.
    StartProgress(static_cast<uint64_t>(bmp.height));
    const size_t stride = static_cast<size_t>(bmp.width) * static_cast<size_t>(bmp.bytesPerPixel);
    uint8_t* bits = GetImageBits(image);
    for (;;) {
        BmpStrip strip;
        if (!ReadBmpStrip(&bmp, &strip, &code)) {
            if (code == BMP_ERROR_ALLOCATION) return FailAllocation(image, errorCode);
            FreeImage(image);
            return Fail(errorCode, code);
        }
        if (strip.rows == 0) break;
        if (strip.pixels != nullptr)
            std::memcpy(bits + static_cast<size_t>(strip.firstRow) * stride, strip.pixels,
                        static_cast<size_t>(strip.rows) * stride);
        AddProgress(static_cast<uint64_t>(strip.rows));
    }
    // Rows the file did not hold are read as soon as it ends.
    AddProgress(static_cast<uint64_t>(bmp.height));

    int64_t begin = 0;
    int64_t end = 0;
    GetHeldRows(&bmp, &begin, &end);
    const size_t width = static_cast<size_t>(bmp.width > 0 ? bmp.width : 0);
    image->filledBegin = static_cast<size_t>(begin) * width;
    image->filledEnd = static_cast<size_t>(end) * width;
    image->source = bmp.source;
    return 1;
}
