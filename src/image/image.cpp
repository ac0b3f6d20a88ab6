/*
 * Prepares an image record's pixel and palette buffers, hands them out and releases them. The
 * record's type field steers each step: InitImage stores it, and the release and accessor
 * functions check it before touching a buffer. A failed allocation shows only as a null buffer, so
 * callers test the accessors after InitImage, as ReadBmp does.
 */
#include "image.h"

#include "size_math.h"

namespace {

// A block of size zero still counts as present, so ask for at least one byte.
ImageBlock AllocateZeroed(int64_t width, int64_t height, int64_t bytesPerItem) {
    size_t size = 0;
    if (!BlockSize(width, height, bytesPerItem, &size)) return ImageBlock();
    return ImageBlock(static_cast<uint8_t*>(std::calloc(size == 0 ? 1 : size, 1)));
}

bool IsKnownType(int16_t type) {
    return type == IMAGE_PAL8 || type == IMAGE_PAL16 || type == IMAGE_RGB;
}

bool IsIndexedType(int16_t type) { return type == IMAGE_PAL8 || type == IMAGE_PAL16; }

}  // namespace

int InitImage(ImageData* image, int16_t type, int32_t width, int32_t height,
              int32_t paletteCount) {
    image->type = type;
    image->width = width;
    image->height = height;
    if (!IsKnownType(type)) return 0;

    // Dropping the old blocks first avoids holding both pictures at once, and leaves no stale
    // palette when the new type is true colour.
    image->palette.reset();
    image->bits.reset();
    if (type == IMAGE_RGB) {
        image->bytesPerPixel = kQuadBytes;
        image->paletteCount = 0;
    } else {
        image->bytesPerPixel = type == IMAGE_PAL8 ? 1 : 2;
        image->paletteCount = paletteCount;
        image->palette = AllocateZeroed(paletteCount, 1, kQuadBytes);
    }
    // A 3 by 2 picture takes 12 bytes as IMAGE_PAL16 and 24 as IMAGE_RGB.
    image->bits = AllocateZeroed(width, height, image->bytesPerPixel);
    return 1;
}

int FreeImage(ImageData* image) {
    if (image == nullptr || !IsKnownType(image->type)) return 0;
    // The type stays set, so a second call finds null blocks and still returns 1.
    image->palette.reset();
    image->bits.reset();
    return 1;
}

uint8_t* GetImageBits(ImageData* image) {
    if (image == nullptr || !IsKnownType(image->type)) return nullptr;
    return image->bits.get();
}

const uint8_t* GetImageBits(const ImageData* image) {
    // The cast selects the non-const overload, which only reads the record; without it this
    // function would call itself endlessly.
    return GetImageBits(const_cast<ImageData*>(image));
}

uint8_t* GetImagePalette(ImageData* image) {
    if (image == nullptr || !IsIndexedType(image->type)) return nullptr;
    return image->palette.get();
}

const uint8_t* GetImagePalette(const ImageData* image) {
    return GetImagePalette(const_cast<ImageData*>(image));
}
