#include "bmp_builder.h"

void PutU32(std::vector<uint8_t>* file, size_t offset, uint32_t value) {
    if (file->size() < offset + 4) file->resize(offset + 4);
    for (int i = 0; i < 4; ++i) (*file)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU16(std::vector<uint8_t>* file, size_t offset, uint16_t value) {
    if (file->size() < offset + 2) file->resize(offset + 2);
    (*file)[offset] = static_cast<uint8_t>(value);
    (*file)[offset + 1] = static_cast<uint8_t>(value >> 8);
}

std::vector<uint8_t> WithU32(std::vector<uint8_t> file, size_t offset, uint32_t value) {
    PutU32(&file, offset, value);
    return file;
}

std::vector<uint8_t> WithU16(std::vector<uint8_t> file, size_t offset, uint16_t value) {
    PutU16(&file, offset, value);
    return file;
}

std::vector<uint8_t> BuildBmp(const BmpSpec& bitmap) {
    const size_t bytesPerPixel = static_cast<size_t>(bitmap.bitCount / 8);
    const size_t width = bitmap.width > 0 ? static_cast<size_t>(bitmap.width) : 0;
    const size_t height = bitmap.height > 0 ? static_cast<size_t>(bitmap.height) : 0;
    const size_t dataBytes = width * bytesPerPixel;
    const size_t stride = (dataBytes + 3) & ~static_cast<size_t>(3);
    const size_t tableStart = 14 + bitmap.infoSize;
    const uint32_t offset = bitmap.pixelOffset.value_or(
        static_cast<uint32_t>(tableStart + 4 * bitmap.palette.size()));

    std::vector<uint8_t> file(tableStart, 0);
    file[0] = 'B';
    file[1] = 'M';
    PutU32(&file, kOffPixelOffset, offset);
    PutU32(&file, kOffInfoSize, bitmap.infoSize);
    PutU32(&file, kOffWidth, static_cast<uint32_t>(bitmap.width));
    PutU32(&file, kOffHeight, static_cast<uint32_t>(bitmap.topDown ? -bitmap.height : bitmap.height));
    PutU16(&file, 26, 1);
    PutU16(&file, kOffBitCount, static_cast<uint16_t>(bitmap.bitCount));
    PutU32(&file, kOffCompression, bitmap.compression);
    PutU32(&file, 34, static_cast<uint32_t>(stride * height));
    PutU32(&file, kOffColourCount,
           static_cast<uint32_t>(bitmap.colourCount.value_or(static_cast<int32_t>(bitmap.palette.size()))));
    for (uint32_t entry : bitmap.palette) {
        file.push_back(static_cast<uint8_t>(entry));
        file.push_back(static_cast<uint8_t>(entry >> 8));
        file.push_back(static_cast<uint8_t>(entry >> 16));
        file.push_back(0);
    }
    // A deliberately early offset leaves the pixel data after the table.
    if (file.size() < offset) file.resize(offset, 0);

    for (size_t k = 0; k < height; ++k) {
        const size_t row = bitmap.topDown ? k : height - 1 - k;
        for (size_t x = 0; x < width; ++x) {
            const size_t at = row * width + x;
            const uint32_t v = at < bitmap.pixels.size() ? bitmap.pixels[at] : 0;
            for (size_t b = 0; b < bytesPerPixel; ++b) file.push_back(static_cast<uint8_t>(v >> (8 * b)));
        }
        for (size_t p = dataBytes; p < stride; ++p) file.push_back(bitmap.paddingByte);
    }
    PutU32(&file, 2, static_cast<uint32_t>(file.size()));
    return file;
}
