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
bool CountRecord(const ImageData* image, ColorCounter* counter) {
    const size_t pixels = ImagePixelCount(image);
    size_t begin = 0;
    size_t end = 0;
    GetFilledRange(image, &begin, &end);
    const uint8_t* bits = GetImageBits(image);
    return counter->CountZeros(begin) &&
           counter->Count(bits + static_cast<size_t>(image->bytesPerPixel) * begin, end - begin) &&
           counter->CountZeros(pixels - end);
}

// Counts a 16-bit or true-colour picture into a fresh table and sorts it.
// 0 for a picture without pixels or with more than 256 values.
int32_t CountHashedColors(const ImageData* image, ColorCounter* counter, ColorTable* table) {
    if (image->type != IMAGE_PAL16 && image->type != IMAGE_RGB) return 0;
    if (ImagePixelCount(image) == 0) return 0;
    if (!CountRecord(image, counter) || !counter->FillTable(table)) return 0;
    SortColorTable(table, 0, kColorTableSlots - 1);
    return counter->Distinct();
}

}  // namespace

int32_t CountPal8Colors(const ImageData* image, ColorTable* table) {
    if (image == nullptr || image->type != IMAGE_PAL8 || GetImageBits(image) == nullptr) return 0;
    ColorCounter counter(1);
    if (!CountRecord(image, &counter) || !counter.FillTable(table)) return 0;
    return counter.Distinct();
}

int32_t CountColors(const ImageData* image, ColorTable* table) {
    if (image == nullptr || GetImageBits(image) == nullptr) return 0;
    if (image->type == IMAGE_PAL8) return CountPal8Colors(image, table);
    ColorCounter counter(image->bytesPerPixel);
    return CountHashedColors(image, &counter, table);
}

int32_t CountAndMarkColors(ImageData* image, ColorTable* table) {
    if (image == nullptr || GetImageBits(image) == nullptr) return 0;
    ColorCounter counter(image->bytesPerPixel);
    const int32_t distinct = CountHashedColors(image, &counter, table);
    if (distinct == 0) return 0;
    // Marks overwrite the pixels, so they are written only once the count
    // has shown that the picture has at most 256 values. A pixel's mark is
    // the slot it was counted in: the map through slots that keep their own
    // number. Each mark lies at or before its pixel's bytes, and the map
    // reads a pixel before it writes there.
    uint16_t slotItself[kColorTableSlots];
    for (int32_t slot = 0; slot < kColorTableSlots; ++slot) slotItself[slot] = static_cast<uint16_t>(slot);
    size_t begin = 0;
    size_t end = 0;
    GetFilledRange(image, &begin, &end);
    uint8_t* bits = GetImageBits(image);
    if (!counter.MapPixels(bits + static_cast<size_t>(image->bytesPerPixel) * begin, end - begin, slotItself,
                           bits + begin))
        return 0;  // cannot happen: every value was counted
    return distinct;
}
