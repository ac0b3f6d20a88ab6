#include "image.h"

#include "size_math.h"

ImageBlock AllocateImageBlock(int64_t width, int64_t height, int64_t bytesPerItem,
                              bool zeroFilled) {
    size_t size = 0;
    if (!BlockSize(width, height, bytesPerItem, &size)) return ImageBlock();
    // A block of size zero still counts as present, so ask for at least one byte.
    if (size == 0) size = 1;
    return ImageBlock(static_cast<uint8_t*>(zeroFilled ? std::calloc(size, 1) : std::malloc(size)));
}
