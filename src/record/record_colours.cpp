#include "color_counter.h"
#include "record.h"

int FreeColorTable(ColorTable* table) {
    table->slots.reset();
    table->order.reset();
    table->size = 0;
    return 1;
}

int FindColor(const ColorTable* table, uint32_t color, int32_t* index) {
    if (table == nullptr || table->size <= 0 || !table->slots) return 0;
    for (int32_t i = 0; i < table->size; ++i) {
        if (table->slots[i].color == color) {
            if (index != nullptr) *index = table->slots[i].index;
            return 1;
        }
    }
    return 0;
}

namespace {

// Counts a record's pixels in buffer order: the zeros in front of the
// filled pixels, the filled pixels, the zeros behind them. Zeros the reader
// never wrote are counted without reading them.
bool CountRecord(const ImageData* image, ColorCounter* counter, uint8_t* marks) {
    const size_t pixels = ImagePixelCount(image);
    size_t begin = 0;
    size_t end = 0;
    GetFilledRange(image, &begin, &end);
    const uint8_t* bits = GetImageBits(image);
    return counter->CountZeros(begin) &&
           counter->Count(bits + static_cast<size_t>(image->bytesPerPixel) * begin, end - begin,
                          marks != nullptr ? marks + begin : nullptr) &&
           counter->CountZeros(pixels - end);
}

// Counts a 16-bit or true-colour picture into a fresh table and sorts it.
// 0 for a picture without pixels or with more than 256 values.
int32_t CountHashedColors(const ImageData* image, uint8_t* marks, ColorTable* table) {
    if (image->type != IMAGE_PAL16 && image->type != IMAGE_RGB) return 0;
    if (ImagePixelCount(image) == 0) return 0;
    ColorCounter counter(image->bytesPerPixel);
    if (!CountRecord(image, &counter, marks) || !counter.FillTable(table)) return 0;
    SortColorTable(table, 0, kColorTableSlots - 1);
    return counter.Distinct();
}

}  // namespace

int32_t CountPal8Colors(const ImageData* image, ColorTable* table) {
    if (image == nullptr || image->type != IMAGE_PAL8 || GetImageBits(image) == nullptr) return 0;
    ColorCounter counter(1);
    if (!CountRecord(image, &counter, nullptr) || !counter.FillTable(table)) return 0;
    return counter.Distinct();
}

int32_t CountColors(const ImageData* image, ColorTable* table) {
    if (image == nullptr || GetImageBits(image) == nullptr) return 0;
    if (image->type == IMAGE_PAL8) return CountPal8Colors(image, table);
    return CountHashedColors(image, nullptr, table);
}

int32_t CountAndMarkColors(ImageData* image, ColorTable* table) {
    if (image == nullptr || GetImageBits(image) == nullptr) return 0;
    // Marks overwrite the pixels, so they are written only once the count
    // has shown that the picture has at most 256 values.
    ColorTable counted;
    if (CountHashedColors(image, nullptr, &counted) == 0) return 0;
    return CountHashedColors(image, GetImageBits(image), table);
}
