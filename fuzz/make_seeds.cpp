// Writes the fuzzer's seed corpus: small valid bitmaps of every bit count and
// broken ones of every kind the reader has to refuse or survive.
//   make_seeds DIRECTORY

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "bmp_builder.h"

namespace {

// Multiplying the index by a large odd constant and letting it wrap at 32 bits gives scattered but
// repeatable pixels, so each run writes the same seeds. Up to 16 bits the top four bits modulo 7
// become the value: pixels 0 to 3 get 0, 2, 3 and 6. The table has five colours, so 5 and 6 point
// past its end on purpose.
BmpSpec Valid(int bitCount, int32_t width, int32_t height, bool topDown) {
    BmpSpec bitmap;
    bitmap.bitCount = bitCount;
    bitmap.width = width;
    bitmap.height = height;
    bitmap.topDown = topDown;
    if (bitCount <= 16) bitmap.palette = {0x000000, 0xFF0000, 0x00FF00, 0x0000FF, 0xFFFFFF};
    for (int32_t i = 0; i < width * height; ++i) {
        const uint32_t v = static_cast<uint32_t>(i * 2654435761u);
        bitmap.pixels.push_back(bitCount <= 16 ? (v >> 28) % 7 : v);
    }
    return bitmap;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_seeds DIRECTORY\n");
        return 2;
    }
    const std::string dir = argv[1];
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    int written = 0;
    // Names must stay distinct, because a later seed of the same name replaces the earlier file.
    auto emit = [&](const std::string& name, const std::vector<uint8_t>& bytes) {
        std::ofstream out(dir + "/" + name, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ++written;
    };

    for (int bitCount : {8, 16, 24, 32}) {
        const std::string bits = std::to_string(bitCount);
        // Rows are padded to four bytes, and these widths vary the padding: at 24 bits they take
        // 3, 6, 9 and 15 bytes, so 1, 2, 3 and 1 bytes of padding follow.
        for (int32_t width : {1, 2, 3, 5}) {
            emit("valid-" + bits + "-w" + std::to_string(width), BuildBmp(Valid(bitCount, width, 3, false)));
        }
        const std::vector<uint8_t> base = BuildBmp(Valid(bitCount, 3, 2, false));
        emit("topdown-" + bits, BuildBmp(Valid(bitCount, 3, 2, true)));
        emit("truncated-" + bits, std::vector<uint8_t>(base.begin(), base.end() - 5));
        // 14 bytes of file header and 40 of info header, with no colour table or pixels after
        // them.
        emit("header-only-" + bits, std::vector<uint8_t>(base.begin(), base.begin() + 54));
        emit("bitfields-" + bits, WithU32(base, kOffCompression, 3));
        emit("rle-" + bits, WithU32(base, kOffCompression, 1));
        // The product of the sizes is just under 2^62 and still fits a signed 64-bit integer, but
        // four bytes a pixel no longer do. The conversion harness skips this seed and the next for
        // their pixel count, after its compressor check.
        emit("huge-" + bits, WithU32(WithU32(base, kOffWidth, 0x7FFFFFFF), kOffHeight, 0x7FFFFFFF));
        // 65535 squared is 4294836225, just under 2^32, so it overflows a signed 32-bit count but
        // not an unsigned one.
        emit("big-" + bits, WithU32(WithU32(base, kOffWidth, 65535), kOffHeight, 65535));
        emit("negative-width-" + bits, WithU32(base, kOffWidth, 0xFFFFFFFD));
        // As a signed height this is -2^31, whose positive counterpart does not fit in 32 bits.
        emit("min-height-" + bits, WithU32(base, kOffHeight, 0x80000000));
        emit("negative-colours-" + bits, WithU32(base, kOffColourCount, 0xFFFFFFFF));
        emit("many-colours-" + bits, WithU32(base, kOffColourCount, 0x00100000));
        // In the format a count of zero stands for the full table, 256 entries at 8 bits, while
        // Valid supplies five.
        emit("zero-colours-" + bits, WithU32(base, kOffColourCount, 0));
        emit("offset-past-end-" + bits, WithU32(base, kOffPixelOffset, 0xFFFFFFF0));
        emit("offset-in-header-" + bits, WithU32(base, kOffPixelOffset, 2));
        emit("info-size-0-" + bits, WithU32(base, kOffInfoSize, 0));
        emit("info-size-negative-" + bits, WithU32(base, kOffInfoSize, 0xFFFFFF00));
        emit("info-size-124-" + bits, WithU32(base, kOffInfoSize, 124));
        emit("empty-" + bits, BuildBmp(Valid(bitCount, 0, 0, false)));
    }
    const std::vector<uint8_t> base8 = BuildBmp(Valid(8, 3, 2, false));
    // Stored low byte first, this reads "BA", the mark of a bitmap array, so the harness looks for
    // the info header at byte 28 instead of 14.
    emit("bad-signature", WithU16(base8, 0, 'B' | 'A' << 8));
    emit("1-bit", WithU16(base8, kOffBitCount, 1));
    emit("4-bit", WithU16(base8, kOffBitCount, 4));
    emit("only-b", {'B'});
    emit("empty-file", {});
    // Byte 30 is where the compression field starts, so the header breaks off right after the bit
    // count.
    emit("short-header", std::vector<uint8_t>(base8.begin(), base8.begin() + 30));

    BmpSpec manyColours = Valid(24, 20, 15, false);
    // 20 x 15 gives exactly the 300 pixels this loop writes. The factor is odd, so the values stay
    // distinct even when cut to 24 bits, and 300 colours are too many for a palette of 256.
    for (uint32_t i = 0; i < 300; ++i) manyColours.pixels[i] = i * 0x010203;
    emit("rgb-300-colours", BuildBmp(manyColours));
    BmpSpec manyValues = Valid(16, 20, 15, false);
    for (uint32_t i = 0; i < 300; ++i) manyValues.pixels[i] = i * 7;
    emit("pal16-300-values", BuildBmp(manyValues));
    BmpSpec direct = Valid(16, 7, 5, false);  // no colour table: 5-5-5 colours
    direct.palette.clear();
    for (uint32_t i = 0; i < direct.pixels.size(); ++i) direct.pixels[i] = i * 977;
    emit("rgb555-no-table", BuildBmp(direct));

    // Every other kind the reader reads, and the ways each can go wrong.
    for (int bitCount : {1, 2, 4}) {
        const std::string bits = std::to_string(bitCount);
        for (int32_t width : {1, 7, 9}) emit("packed-" + bits + "-w" + std::to_string(width), BuildBmp(Valid(bitCount, width, 3, false)));
        BmpSpec shortTable = Valid(bitCount, 9, 3, false);
        shortTable.palette.resize(1);
        emit("packed-" + bits + "-short-table", BuildBmp(shortTable));
        emit("packed-" + bits + "-zero-colours", WithU32(BuildBmp(Valid(bitCount, 9, 3, true)), kOffColourCount, 0));
    }
    // A 40-byte header is followed by its masks, while the longer ones hold them inside. The last
    // four entries are masks no ordinary picture has: an empty one, one with a hole, two sharing
    // bits, and one wholly above a 16-bit pixel.
    for (const auto& [name, bitCount, infoSize, compression, masks] :
         std::vector<std::tuple<std::string, int, uint32_t, uint32_t, std::vector<uint32_t>>>{
             {"565", 16, 40, 3, {0xF800, 0x07E0, 0x001F}},
             {"444-v3", 16, 56, 3, {0x0F00, 0x00F0, 0x000F, 0xF000}},
             {"888-v4", 32, 108, 3, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
             {"101010-v5", 32, 124, 3, {0x3FF00000, 0xFFC00, 0x3FF, 0}},
             {"alpha-fields", 32, 40, 6, {0xFF0000, 0xFF00, 0xFF, 0xFF000000}},
             {"zero-mask", 16, 40, 3, {0xF800, 0, 0x001F}},
             {"gap-mask", 16, 40, 3, {0xF00F, 0x07E0, 0x0010}},
             {"overlapping-masks", 32, 52, 3, {0xFFFF00, 0xFF00, 0xFF}},
             {"wide-mask", 16, 40, 3, {0xFFFF0000, 0x07E0, 0x001F}},
         }) {
        BmpSpec fields = Valid(bitCount, 5, 3, false);
        fields.palette.clear();
        fields.infoSize = infoSize;
        fields.compression = compression;
        fields.masks = masks;
        emit("bitfields-" + name, BuildBmp(fields));
    }
    for (int bitCount : {4, 8}) {
        BmpSpec runs = Valid(bitCount, 9, 4, false);
        runs.compression = bitCount == 8 ? 1 : 2;
        runs.codes = EncodeRle(runs);
        const std::string kind = bitCount == 8 ? "rle8" : "rle4";
        emit(kind, BuildBmp(runs));
        const std::vector<uint8_t> valid = BuildBmp(runs);
        emit(kind + "-cut", std::vector<uint8_t>(valid.begin(), valid.end() - 7));
        // Codes are pairs of count and value; after a zero, 0 ends the row, 1 ends the picture, 2
        // moves by the next two bytes, and a larger number announces that many literal pixels. At
        // 8 bits "delta" draws 3 pixels, moves 2 right and 1 row on, draws 4 to reach column 9,
        // ends the row and writes 5 literals plus a padding byte. At 4 bits those literals take
        // only four bytes with padding, so the 5, 0 after them becomes another run.
        for (const auto& [what, codes] : std::vector<std::pair<std::string, std::vector<uint8_t>>>{
                 {"delta", {3, 1, 0, 2, 2, 1, 4, 2, 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 1}},
                 {"delta-past-end", {0, 2, 255, 255, 1, 1, 0, 1}},
                 {"run-past-row", {255, 7, 0, 1}},
                 {"absolute-past-row", {0, 255, 1, 2, 3, 0, 1}},
                 {"rows-past-top", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 2, 0, 1}},
                 {"counts-0-and-255", {0, 0, 255, 1, 0, 255, 0, 0, 0, 1}},
                 {"no-end", {2, 2, 0, 0, 2, 2}},
             }) {
            BmpSpec broken = runs;
            broken.codes = codes;
            emit(kind + "-" + what, BuildBmp(broken));
        }
        BmpSpec topDown = runs;
        topDown.topDown = true;
        emit(kind + "-top-down", BuildBmp(topDown));
    }
    // OS/2 2.x RLE24: runs of triples, absolute runs padded to a word, a
    // delta, a run past the row's end.
    BmpSpec runs24 = Valid(24, 5, 3, false);
    runs24.infoSize = 64;
    runs24.compression = 4;
    // Two pixels and three literals fill the row of 5. After the row's end the delta lands on
    // column 1 of the third row, where a run of 9 meets room for 4.
    runs24.codes = {2, 1, 2, 3, 0, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 0, 2, 1, 1, 9, 9, 8, 7, 0, 1};
    emit("rle24", BuildBmp(runs24));
    // OS/2 2.x Huffman 1-D: fill bits, end-of-line codes, short runs.
    BmpSpec fax = Valid(1, 3, 2, false);
    fax.infoSize = 64;
    // In a 64-byte OS/2 header 3 means Huffman, whereas after a 40-byte header it means bit masks.
    fax.compression = 3;
    // After four fill bits and an end-of-line code, the first row is 1 white and 2 black pixels
    // (000111, 11). After the next end-of-line code, the second is 0 white, 1 black and 2 white
    // (00110101, 010, 0111).
    fax.codes = {0x00, 0x01, 0x1F, 0x00, 0x13, 0x54, 0xE0};
    emit("huffman", BuildBmp(fax));
    // An embedded PNG stream: 3 x 2 pixels of 8-bit RGB.
    BmpSpec embedded;
    embedded.bitCount = 0;
    // The size must agree with the one in the stream's own header, also 3 x 2.
    embedded.width = 3;
    embedded.height = 2;
    embedded.infoSize = 124;
    embedded.compression = 5;
    embedded.codes = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
        0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0x12, 0x16, 0xF1, 0x4D, 0x00,
        0x00, 0x00, 0x1C, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0xE0, 0x12, 0x91, 0xD3, 0x30, 0xB2, 0x71,
        0x0B, 0x88, 0x62, 0x60, 0x64, 0x62, 0x66, 0x61, 0x65, 0x63, 0xE7, 0xE0, 0x04, 0x00, 0x18, 0xBF, 0x01,
        0xF0, 0xA0, 0x34, 0xCA, 0x27, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    emit("embedded-png", BuildBmp(embedded));
    // The same bitmaps in the containers other programs leave them in.
    const std::vector<uint8_t> plain8 = BuildBmp(Valid(8, 5, 3, false));
    emit("without-file-header", std::vector<uint8_t>(plain8.begin() + 14, plain8.end()));
    std::vector<uint8_t> array = plain8;
    static const uint8_t kArrayHeader[14] = {'B', 'A', 40};
    array.insert(array.begin(), kArrayHeader, kArrayHeader + sizeof kArrayHeader);
    // Pixel offsets count from the start of the whole file, so the 14 bytes put in front must be
    // added: 74 would become 88. Two bytes of the old offset are enough for so small a bitmap.
    PutU32(&array, 14 + kOffPixelOffset, static_cast<uint32_t>(14 + (plain8[10] | plain8[11] << 8)));
    emit("bitmap-array", array);
    BmpSpec core = Valid(8, 5, 3, false);
    core.infoSize = 12;
    emit("os2-core-8", BuildBmp(core));
    BmpSpec core1 = Valid(1, 9, 3, false);
    core1.infoSize = 12;
    emit("os2-core-1", BuildBmp(core1));
    BmpSpec os2 = Valid(8, 5, 3, false);
    os2.infoSize = 64;
    os2.compression = 1;
    os2.codes = EncodeRle(os2);
    emit("os2-2x-rle8", BuildBmp(os2));
    // The run-length codes stay as they are and only the method changes, so 8-bit data is declared
    // as Huffman, a method for 1-bit pictures.
    emit("os2-2x-huffman", WithU32(BuildBmp(os2), kOffCompression, 3));

    std::printf("wrote %d seeds to %s\n", written, dir.c_str());
    return 0;
}
