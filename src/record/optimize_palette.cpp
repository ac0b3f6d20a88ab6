#include <cstdlib>
#include <cstring>

#include "record.h"

namespace {

// Gives the pixel buffer back down to one byte per pixel. Where the system
// keeps the larger block instead, it stays usable as it is.
void ShrinkToOneBytePerPixel(ImageData* image, size_t pixels) {
    uint8_t* old = image->bits.release();
    void* smaller = std::realloc(old, pixels);
    image->bits.reset(static_cast<uint8_t*>(smaller != nullptr ? smaller : old));
}

}  // namespace

void MapMarkedPixels(const PaletteReduction* plan, const uint8_t* marks, size_t n, uint8_t* out) {
    uint8_t newIndex[kColorTableSlots];
    for (int32_t j = 0; j < kColorTableSlots; ++j) newIndex[j] = static_cast<uint8_t>(plan->newIndex[j]);
    for (size_t p = 0; p < n; ++p) out[p] = newIndex[marks[p]];
}

int OptimizePalette(ImageData* image) {
    if (image == nullptr || GetImageBits(image) == nullptr) return 0;
    const int16_t type = image->type;
    if (type != IMAGE_PAL8 && type != IMAGE_PAL16 && type != IMAGE_RGB) return 0;
    if (type != IMAGE_RGB && GetImagePalette(image) == nullptr) return 0;

    // The new palette is allocated first (room for every possible colour),
    // so that nothing can fail once marking has begun to change the pixels.
    ImageBlock palette = AllocateImageBlock(kColorTableSlots, 1, kQuadBytes, false);
    if (!palette) return 0;

    // A 16-bit or true-colour picture is marked once counted: each pixel's
    // first byte then holds its slot number, so renumbering is a table
    // lookup instead of a second search per pixel.
    ColorTable table;
    const int32_t distinct =
        type == IMAGE_PAL8 ? CountPal8Colors(image, &table) : CountAndMarkColors(image, &table);
    if (distinct == 0) return 0;  // no pixels, or more than 256 values: keep as is
    // The 8-bit count is direct and unsorted; the hashed counts come sorted.
    if (type == IMAGE_PAL8) SortColorTable(&table, 0, kColorTableSlots - 1);
    PaletteReduction plan;
    PlanPaletteReduction(&table, distinct, type, GetImagePalette(image), image->paletteCount, &plan);
    std::memcpy(palette.get(), plan.palette, static_cast<size_t>(distinct) * kQuadBytes);

    // The pixels are rewritten in place: a second pixel buffer would cost a
    // byte per pixel more at the peak.
    const size_t pixels = ImagePixelCount(image);
    size_t begin = 0;
    size_t end = 0;
    GetFilledRange(image, &begin, &end);
    uint8_t* bits = GetImageBits(image);
    // 8-bit values are their own slot numbers.
    MapMarkedPixels(&plan, bits + begin, end - begin, bits + begin);
    // The pixels never filled are zeros, which carry no mark: they take the
    // new index of value 0 directly. In an 8-bit buffer they still hold
    // zeros, so only another index needs writing; in a wider one they may
    // hold pixel bytes or marks.
    if ((begin > 0 || end < pixels) && (plan.zeroIndex != 0 || type != IMAGE_PAL8)) {
        std::memset(bits, plan.zeroIndex, begin);
        std::memset(bits + end, plan.zeroIndex, pixels - end);
    }
    if (type != IMAGE_PAL8) ShrinkToOneBytePerPixel(image, pixels);

    image->palette = std::move(palette);
    image->type = IMAGE_PAL8;
    image->bytesPerPixel = 1;
    image->paletteCount = distinct;
    image->filledBegin = 0;
    image->filledEnd = pixels;
    return 1;
}
