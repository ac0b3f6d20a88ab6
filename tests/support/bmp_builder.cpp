/*
 * Assembles whole bitmap files in memory from a BmpSpec, and the run-length codes and colour
 * profiles that tests put in them. BuildBmp lays out the headers, masks, colour table and pixel
 * data in file order, patching fields at fixed offsets and appending the rest. Codes from
 * EncodeRle reach the file through the spec's codes, which BuildBmp copies in place of rows.
 * BuildBmpWithProfile starts from BuildBmp's output, adds the profile bytes and then rewrites the
 * fields they affect. Field values are not checked against each other, so a spec can describe a
 * contradictory file.
 */
#include "bmp_builder.h"

#include <algorithm>

// Grows the file with zero bytes if the field ends past it; BuildBmp relies on this for masks that
// follow a 40-byte header.
void PutU32(std::vector<uint8_t>* file, size_t offset, uint32_t value) {
    if (file->size() < offset + 4) file->resize(offset + 4);
    for (int i = 0; i < 4; ++i) (*file)[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

void PutU16(std::vector<uint8_t>* file, size_t offset, uint16_t value) {
    if (file->size() < offset + 2) file->resize(offset + 2);
    (*file)[offset] = static_cast<uint8_t>(value);
    (*file)[offset + 1] = static_cast<uint8_t>(value >> 8);
}

// The vector is taken by value, so the caller's file stays unchanged and one built file can serve
// several variants.
std::vector<uint8_t> WithU32(std::vector<uint8_t> file, size_t offset, uint32_t value) {
    PutU32(&file, offset, value);
    return file;
}

std::vector<uint8_t> WithU16(std::vector<uint8_t> file, size_t offset, uint16_t value) {
    PutU16(&file, offset, value);
    return file;
}

namespace {

// A row of pixels as the file stores it, padded to 4 bytes.
void AppendRow(const BmpSpec& bitmap, size_t row, size_t width, std::vector<uint8_t>* file) {
    const size_t start = file->size();
    const unsigned bits = static_cast<unsigned>(bitmap.bitCount);
    // Pixels missing from the spec read as 0, so a short or empty list still gives full rows.
    auto pixel = [&](size_t x) {
        const size_t at = row * width + x;
        return at < bitmap.pixels.size() ? bitmap.pixels[at] : 0u;
    };
    // The leftmost pixel takes the highest bits: at 4 bits, pixels 1 and 2 make 0x12. Unused low
    // bits of a row's last byte stay 0.
    if (bits < 8) {
        for (size_t x = 0; x < width; x += 8 / bits) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8 / bits; ++k)
                if (x + k < width) byte |= static_cast<uint8_t>((pixel(x + k) & ((1u << bits) - 1)) << (8 - bits * (k + 1)));
            file->push_back(byte);
        }
    } else {
        // Lowest byte first, so 0x00RRGGBB is stored as blue, green, red.
        for (size_t x = 0; x < width; ++x)
            for (size_t b = 0; b < bits / 8; ++b) file->push_back(static_cast<uint8_t>(pixel(x) >> (8 * b)));
    }
    while ((file->size() - start) % 4 != 0) file->push_back(bitmap.paddingByte);
}

}  // namespace

std::vector<uint8_t> BuildBmp(const BmpSpec& bitmap) {
    // A zero or negative size gives no pixel rows, while the header fields below still receive the
    // value as given.
    const size_t width = bitmap.width > 0 ? static_cast<size_t>(bitmap.width) : 0;
    const size_t height = bitmap.height > 0 ? static_cast<size_t>(bitmap.height) : 0;
    // Row bytes rounded up to a multiple of 4: 7 pixels of 16 bits take 14 bytes, stored as 16.
    const size_t stride = ((width * static_cast<size_t>(bitmap.bitCount) + 7) / 8 + 3) & ~static_cast<size_t>(3);
    const bool core = bitmap.infoSize == 12;
    const size_t entryBytes = core ? 3 : 4;
    const bool masksInHeader = bitmap.infoSize >= 52;
    const size_t masksAfter = masksInHeader ? 0 : 4 * bitmap.masks.size();
    // With a 40-byte header and three masks the table starts at 14 + 40 + 12 = 66.
    const size_t tableStart = 14 + bitmap.infoSize + masksAfter;
    const uint32_t offset = bitmap.pixelOffset.value_or(
        static_cast<uint32_t>(tableStart + entryBytes * bitmap.palette.size()));

    std::vector<uint8_t> file(14 + std::max<size_t>(bitmap.infoSize, core ? 12 : 40), 0);
    file[0] = 'B';
    file[1] = 'M';
    PutU32(&file, kOffPixelOffset, offset);
    PutU32(&file, kOffInfoSize, bitmap.infoSize);
    // A negative height marks rows stored top first.
    const int32_t storedHeight = bitmap.topDown ? -bitmap.height : bitmap.height;
    if (core) {
        PutU16(&file, 18, static_cast<uint16_t>(bitmap.width));
        PutU16(&file, 20, static_cast<uint16_t>(storedHeight));
        PutU16(&file, 22, 1);
        PutU16(&file, 24, static_cast<uint16_t>(bitmap.bitCount));
    } else {
        PutU32(&file, kOffWidth, static_cast<uint32_t>(bitmap.width));
        PutU32(&file, kOffHeight, static_cast<uint32_t>(storedHeight));
        PutU16(&file, 26, 1);
        PutU16(&file, kOffBitCount, static_cast<uint16_t>(bitmap.bitCount));
        PutU32(&file, kOffCompression, bitmap.compression);
        PutU32(&file, 34, static_cast<uint32_t>(bitmap.codes.empty() ? stride * height : bitmap.codes.size()));
        PutU32(&file, kOffColourCount,
               static_cast<uint32_t>(bitmap.colourCount.value_or(static_cast<int32_t>(bitmap.palette.size()))));
        // Both layouts put the first mask at byte 54, because the longer headers hold their masks
        // at the point where the 40-byte one ends.
        for (size_t i = 0; i < bitmap.masks.size(); ++i)
            PutU32(&file, 14 + 40 + 4 * i, bitmap.masks[i]);  // in the header or right after it
    }
    // A header shorter than the 40-byte one keeps its fields where the reader
    // looks for them; its table then begins inside them.
    if (file.size() < tableStart) file.resize(tableStart, 0);
    // An OS/2 1.x header, or an OS/2 2.x one cut short after 16 bytes or
    // more, ends where its length says.
    if (core || (bitmap.infoSize >= 16 && bitmap.infoSize < 40)) file.resize(tableStart);
    for (uint32_t entry : bitmap.palette)
        for (size_t b = 0; b < entryBytes; ++b) file.push_back(static_cast<uint8_t>(entry >> (8 * b)));
    // A deliberately early offset leaves the pixel data after the table.
    if (file.size() < offset) file.resize(offset, 0);

    if (!bitmap.codes.empty()) {
        file.insert(file.end(), bitmap.codes.begin(), bitmap.codes.end());
    } else {
        for (size_t k = 0; k < height; ++k) AppendRow(bitmap, bitmap.topDown ? k : height - 1 - k, width, &file);
    }
    // Written last, when the total size is known.
    PutU32(&file, 2, static_cast<uint32_t>(file.size()));
    return file;
}

// Rows are always taken bottom-up, whatever topDown says. Values must fit the bit count, since
// 4-bit ones are not masked before being packed in pairs.
std::vector<uint8_t> EncodeRle(const BmpSpec& bitmap) {
    const bool fourBit = bitmap.bitCount == 4;
    const size_t width = static_cast<size_t>(bitmap.width);
    const size_t height = static_cast<size_t>(bitmap.height);
    std::vector<uint8_t> codes;
    for (size_t k = 0; k < height; ++k) {
        const size_t row = height - 1 - k;  // bottom-up
        auto pixel = [&](size_t x) {
            const size_t at = row * width + x;
            return static_cast<uint8_t>(at < bitmap.pixels.size() ? bitmap.pixels[at] : 0);
        };
        size_t x = 0;
        while (x < width) {
            // A run of one value, or (RLE4) of two alternating values.
            size_t n = 1;
            // The second pixel is compared with the first even at 4 bits, so only equal pixels
            // extend a run. The limit of 255 is what a count byte holds: 300 equal pixels become
            // runs of 255 and 45.
            const size_t period = fourBit ? 2 : 1;
            while (x + n < width && n < 255 && pixel(x + n) == pixel(x + n - (n >= period ? period : n))) ++n;
            // Two differing pixels still share one code: 3 4 3 4 is written as 02 34 02 34.
            if (fourBit && n == 1 && x + 1 < width) n = 2;
            codes.push_back(static_cast<uint8_t>(n));
            codes.push_back(fourBit ? static_cast<uint8_t>(pixel(x) << 4 | (n > 1 ? pixel(x + 1) : 0)) : pixel(x));
            x += n;
        }
        // A count of 0 introduces an escape, which is why runs have at least one pixel.
        codes.push_back(0);
        codes.push_back(0);  // end of line
    }
    codes.push_back(0);
    codes.push_back(1);  // end of bitmap
    return codes;
}

namespace {

// ICC profiles are big-endian, unlike bitmaps. This does not grow the vector, so the four bytes
// must already exist.
void PutBe32(std::vector<uint8_t>* bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

std::vector<uint8_t> DisplayProfile(size_t padding) {
    // 128 bytes of header, 4 of tag count, 12 for one tag entry and 20 of tag data make 164.
    std::vector<uint8_t> profile(164 + padding, 0);
    // The fixed seed gives the same padding on every call; the top byte is used because the low
    // bits of such a generator repeat quickly.
    uint32_t noise = 12345;
    for (size_t i = 164; i < profile.size(); ++i) {
        noise = noise * 1103515245u + 12345u;
        profile[i] = static_cast<uint8_t>(noise >> 24);
    }
    PutBe32(&profile, 0, static_cast<uint32_t>(profile.size()));
    PutBe32(&profile, 8, 0x02100000);
    const std::pair<size_t, const char*> tags[] = {{12, "mntr"}, {16, "RGB "}, {20, "XYZ "}, {36, "acsp"}, {132, "wtpt"}, {144, "XYZ "}};
    for (const auto& [at, tag] : tags) std::copy(tag, tag + 4, profile.begin() + static_cast<long>(at));
    for (size_t at : {size_t{68}, size_t{152}}) {  // the illuminant, and the white point
        // Fixed point with 16 fraction bits: 0xF6D6 is 63190 / 65536, about 0.9642, and 0x00010000
        // is 1.
        PutBe32(&profile, at, 0x0000F6D6);
        PutBe32(&profile, at + 4, 0x00010000);
        PutBe32(&profile, at + 8, 0x0000D32D);
    }
    PutBe32(&profile, 128, 1);  // one tag, 20 bytes at 144
    PutBe32(&profile, 136, 144);
    PutBe32(&profile, 140, 20);
    return profile;
}

std::vector<uint8_t> BuildBmpWithProfile(const BmpSpec& bitmap, const std::vector<uint8_t>& profile, int64_t declared,
                                         bool beforePixels) {
    BmpSpec v5 = bitmap;
    v5.infoSize = 124;
    std::vector<uint8_t> file = BuildBmp(v5);
    size_t at = file.size();
    if (beforePixels) {
        // The end of the colour table, as masks lie inside a 124-byte header: with two colours, 14
        // + 124 + 8 = 146.
        at = 14 + 124 + 4 * bitmap.palette.size();
        file.insert(file.begin() + static_cast<long>(at), profile.begin(), profile.end());
        // The insertion moved the pixels, so their offset must follow.
        PutU32(&file, kOffPixelOffset, static_cast<uint32_t>(at + profile.size()));
    } else {
        file.insert(file.end(), profile.begin(), profile.end());
    }
    PutU32(&file, 14 + 56, 0x4D424544);
    // The profile's position counts from the info header, not from the start of the file, hence
    // the 14 subtracted.
    PutU32(&file, 14 + 112, static_cast<uint32_t>(at - 14));
    // Only the declared length changes; the profile's bytes are all in the file either way.
    PutU32(&file, 14 + 116, static_cast<uint32_t>(declared >= 0 ? declared : static_cast<int64_t>(profile.size())));
    // BuildBmp stored the size before the profile was added.
    PutU32(&file, 2, static_cast<uint32_t>(file.size()));
    return file;
}
