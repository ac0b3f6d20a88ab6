// The image record shared by every stage of a conversion, and the bitmap reader
// that fills it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "platform.h"

constexpr int16_t IMAGE_PAL8 = 1;   // indexed, one-byte pixel values
constexpr int16_t IMAGE_PAL16 = 2;  // indexed, two-byte little-endian pixel values
constexpr int16_t IMAGE_RGB = 24;   // true colour, one colour quad per pixel

// A colour quad is 4 bytes: blue, green, red and a fourth byte that is 0 except
// for pixels read from 32-bit bitmaps. Palette entries and true-colour pixels
// share the layout, so a pixel can become a palette entry unchanged.
constexpr int kQuadBytes = 4;
constexpr int kQuadBlue = 0;
constexpr int kQuadGreen = 1;
constexpr int kQuadRed = 2;
constexpr int kQuadFourth = 3;

// Blocks come from calloc: zero-filled without touching every page, which keeps
// a huge but mostly empty picture from costing its full size in memory.
struct FreeDeleter {
    void operator()(uint8_t* block) const { std::free(block); }
};
using ImageBlock = std::unique_ptr<uint8_t[], FreeDeleter>;

struct ImageData {
    int16_t type = 0;
    int16_t bytesPerPixel = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t paletteCount = 0;
    ImageBlock palette;  // paletteCount quads; indexed types only
    ImageBlock bits;     // rows top to bottom, width * bytesPerPixel bytes each, no gaps
    // The pixels, in buffer order, that were given values: [filledBegin,
    // filledEnd). The others are the zeros the buffer was created with, whose
    // memory may never have been touched; reading them back would make a
    // huge picture that a short file declares cost its full size. InitImage
    // counts the whole picture as filled; the reader narrows the range to
    // the rows the file held.
    size_t filledBegin = 0;
    size_t filledEnd = 0;
    // The file the picture was read from, so that exactly that file, and
    // not whatever its name holds later, is deleted on request.
    FileIdentity source;
};

// A block of width * height items of bytesPerItem bytes, zero-filled or not;
// empty when the size is negative or cannot be addressed, or allocation
// fails. A block of size zero is still a block.
ImageBlock AllocateImageBlock(int64_t width, int64_t height, int64_t bytesPerItem,
                              bool zeroFilled);

// width * height, or 0 for a record without pixels.
size_t ImagePixelCount(const ImageData* image);

// The pixels given values, [*begin, *end) within the picture; when there are
// none, an empty range at the picture's end.
void GetFilledRange(const ImageData* image, size_t* begin, size_t* end);

// Sets the record up for one of the three types with zero-filled buffers and
// returns 1, even when an allocation failed or a size cannot be represented
// (the accessors then give no buffer). Any other type stores type, width and
// height only and returns 0.
[[nodiscard]] int InitImage(ImageData* image, int16_t type, int32_t width, int32_t height,
                            int32_t paletteCount);

// Releases the buffers of a record of one of the three types (1); 0 otherwise.
int FreeImage(ImageData* image);

// The pixel buffer, or nullptr for an absent image, an unknown type or a
// failed allocation.
uint8_t* GetImageBits(ImageData* image);
const uint8_t* GetImageBits(const ImageData* image);

// The palette of an indexed image, or nullptr.
uint8_t* GetImagePalette(ImageData* image);
const uint8_t* GetImagePalette(const ImageData* image);

// Reader codes.
constexpr int16_t BMP_ERROR_OPEN = 1;          // source could not be opened
constexpr int16_t BMP_ERROR_NOT_BITMAP = 2;    // bad signature or header cut short
constexpr int16_t BMP_ERROR_UNSUPPORTED = 4;   // compressed, or not 8/16/24/32 bits
constexpr int16_t BMP_ERROR_TYPE = 5;          // InitImage refused the type
constexpr int16_t BMP_ERROR_CHANGED = 6;       // the file changed while it was being converted
constexpr int16_t BMP_ERROR_ALLOCATION = 100;  // buffer too large or not allocated

// Reads an uncompressed 8-, 16-, 24- or 32-bit Windows bitmap into `image`.
// Returns 1, or 0 with the reason in *errorCode (when errorCode is given).
[[nodiscard]] int16_t ReadBmp(ImageData* image, const char* path, int16_t* errorCode);
