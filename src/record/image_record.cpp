/*
 * Sets up, releases and gives access to the buffers of an image record. InitImage does not report
 * a failed allocation, so callers test GetImageBits and GetImagePalette before they use a new
 * record. Both accessors check the type before they hand out a buffer.
 */
#include "record.h"

size_t ImagePixelCount(const ImageData* image) {
    if (image->width <= 0 || image->height <= 0) return 0;
    // Widened before multiplying: 65536 x 65536 would overflow 32 bits.
    return static_cast<size_t>(image->width) * static_cast<size_t>(image->height);
}

void GetFilledRange(const ImageData* image, size_t* begin, size_t* end) {
    const size_t pixels = ImagePixelCount(image);
    *begin = image->filledBegin;
    *end = image->filledEnd < pixels ? image->filledEnd : pixels;
    // With 10 pixels and a stored range of [4, 4) this gives [10, 10), so callers that treat [0,
    // begin) as zeros cover the whole picture once.
    if (*begin >= *end) *begin = *end = pixels;
}

namespace {

bool IsKnownType(int16_t type) {
    return type == IMAGE_PAL8 || type == IMAGE_PAL16 || type == IMAGE_RGB;
}

}  // namespace

int InitImage(ImageData* image, int16_t type, int32_t width, int32_t height,
              int32_t paletteCount) {
    image->type = type;
    image->width = width;
    image->height = height;
    if (!IsKnownType(type)) return 0;

    // Old buffers go first, so a reused record never holds both sets, and a true-colour one keeps
    // no stale palette.
    image->palette.reset();
    image->bits.reset();
    if (type == IMAGE_RGB) {
        image->bytesPerPixel = kQuadBytes;
        image->paletteCount = 0;
    } else {
        image->bytesPerPixel = type == IMAGE_PAL8 ? 1 : 2;
        image->paletteCount = paletteCount;
        image->palette = AllocateImageBlock(paletteCount, 1, kQuadBytes, true);
    }
    image->bits = AllocateImageBlock(width, height, image->bytesPerPixel, true);
    image->filledBegin = 0;
    image->filledEnd = ImagePixelCount(image);
    image->alpha = false;
    image->profile.reset();
    image->profileBytes = 0;
    return 1;
}

int FreeImage(ImageData* image) {
    if (image == nullptr || !IsKnownType(image->type)) return 0;
    // Type and dimensions stay; the accessors return nullptr because the blocks are empty.
    image->palette.reset();
    image->bits.reset();
    return 1;
}

uint8_t* GetImageBits(ImageData* image) {
    if (image == nullptr || !IsKnownType(image->type)) return nullptr;
    return image->bits.get();
}

const uint8_t* GetImageBits(const ImageData* image) {
    return GetImageBits(const_cast<ImageData*>(image));
}

uint8_t* GetImagePalette(ImageData* image) {
    if (image == nullptr || !IsIndexedType(image->type)) return nullptr;
    return image->palette.get();
}

const uint8_t* GetImagePalette(const ImageData* image) {
    return GetImagePalette(const_cast<ImageData*>(image));
}
