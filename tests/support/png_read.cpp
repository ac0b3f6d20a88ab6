/*
 * Decodes PNG files with libpng into plain byte vectors, and writes one with libpng for
 * comparison. ReadPng keeps the samples as stored and lists the chunks from the raw bytes, while
 * ReadPngAsRgba has libpng turn every kind of picture into four bytes a pixel. Both hand an open
 * file to a decoding helper, which ends in ReadRows. The image and the row pointers belong to the
 * outermost function, so that an error jump inside the helpers passes over no live vector.
 */
#include "png_read.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace {

// Steps from chunk to chunk after the 8-byte signature. A chunk takes 12 bytes (length, type and
// CRC, 4 each) besides its data: IHDR with 13 bytes of data starts at 8, so the next chunk starts
// at 33. Neither CRCs nor data are looked at, and the walk ends where fewer than 8 bytes remain.
std::vector<std::string> ListChunks(const std::vector<uint8_t>& bytes) {
    std::vector<std::string> types;
    size_t at = 8;
    while (at + 8 <= bytes.size()) {
        uint32_t length = static_cast<uint32_t>(bytes[at]) << 24 | bytes[at + 1] << 16 |
                          bytes[at + 2] << 8 | bytes[at + 3];
        types.emplace_back(reinterpret_cast<const char*>(&bytes[at + 4]), 4);
        // Widened before it is added, so that a length near 4 GiB does not wrap in 32 bits where
        // size_t is wider.
        at += 12 + static_cast<size_t>(length);
    }
    return types;
}

// The image's rows into `pixels`, and the end of the file; `rows` lives in
// the caller, as libpng's long jump must not skip a destructor.
void ReadRows(png_structp png, png_infop info, std::vector<uint8_t>* pixels, uint32_t height,
              std::vector<png_bytep>* rows) {
    const size_t rowBytes = png_get_rowbytes(png, info);
    pixels->assign(rowBytes * height, 0);
    rows->resize(height);
    for (uint32_t y = 0; y < height; ++y) (*rows)[y] = &(*pixels)[y * rowBytes];
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    // This clears only the local copies of the pointers. The caller's png and info dangle from
    // here on, so a caller must return without touching them.
    png_destroy_read_struct(&png, &info, nullptr);
}

// Rows live in the caller: libpng's long jump must not skip a destructor.
bool Decode(FILE* file, PngImage* image, std::vector<png_bytep>* rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Errors in the libpng calls below land here, those inside ReadRows included. png and info do
    // not change after setjmp, so they still name what has to be freed.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    image->width = png_get_image_width(png, info);
    image->height = png_get_image_height(png, info);
    image->bitDepth = png_get_bit_depth(png, info);
    image->colorType = png_get_color_type(png, info);
    png_colorp palette = nullptr;
    int entries = 0;
    if (png_get_PLTE(png, info, &palette, &entries)) {
        for (int i = 0; i < entries; ++i) {
            image->plte.push_back(palette[i].red);
            image->plte.push_back(palette[i].green);
            image->plte.push_back(palette[i].blue);
        }
    }
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    // Without a palette, tRNS holds one transparent colour and no list of alphas: the pointer is
    // then null and trns stays empty.
    if (png_get_tRNS(png, info, &alphas, &alphaCount, nullptr) && alphas != nullptr)
        image->trns.assign(alphas, alphas + alphaCount);
    ReadRows(png, info, &image->pixels, image->height, rows);
    return true;
}

}  // namespace

// The file is read twice: whole, for the chunk list, then by libpng for the picture. A missing or
// short file or a wrong signature returns with ok false and no chunks; if only the decoding fails,
// ok is false but the chunk list and whatever was read stay.
PngImage ReadPng(const std::string& path) {
    PngImage image;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (bytes.size() < 8 || !std::equal(kSignature, kSignature + 8, bytes.begin())) return image;
    image.chunkTypes = ListChunks(bytes);
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return image;
    std::vector<png_bytep> rows;
    image.ok = Decode(file, &image, &rows);
    std::fclose(file);
    return image;
}

uint32_t PngColourAt(const PngImage& png, uint32_t x, uint32_t y) {
    if (png.colorType == PNG_COLOR_TYPE_PALETTE) {
        // One byte an index, which holds for 8-bit palette pictures. Index 2 takes its colour from
        // plte bytes 6, 7 and 8.
        const size_t index = png.pixels[static_cast<size_t>(y) * png.width + x];
        return static_cast<uint32_t>(png.plte[3 * index]) << 16 | png.plte[3 * index + 1] << 8 |
               png.plte[3 * index + 2];
    }
    const uint8_t* p = &png.pixels[(static_cast<size_t>(y) * png.width + x) * 3];
    return static_cast<uint32_t>(p[0]) << 16 | p[1] << 8 | p[2];
}

namespace {

bool DecodeRgba(FILE* file, RgbaImage* image, std::vector<png_bytep>* rows) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_init_io(png, file);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_scale_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    // The transforms only take effect in info's fields after this call; the row size checked
    // below, and used by ReadRows, must be the transformed one.
    png_read_update_info(png, info);
    png_charp name = nullptr;
    int compression = 0;
    png_bytep profile = nullptr;
    png_uint_32 length = 0;
    // The profile's memory belongs to info, so it is copied before ReadRows destroys that.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &length))
        image->iccProfile.assign(profile, profile + length);
    image->width = png_get_image_width(png, info);
    image->height = png_get_image_height(png, info);
    // png_error does not return: it jumps to the setjmp above, and the function ends with false. A
    // picture 10 pixels wide must have rows of 40 bytes.
    if (png_get_rowbytes(png, info) != 4 * static_cast<size_t>(image->width))
        png_error(png, "not RGBA after the transforms");
    ReadRows(png, info, &image->pixels, image->height, rows);
    return true;
}

}  // namespace

RgbaImage ReadPngAsRgba(const std::string& path) {
    RgbaImage image;
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return image;
    std::vector<png_bytep> rows;
    // A failed decode may already have set the size and some pixels; a fresh image keeps callers
    // from taking them for a picture.
    if (!DecodeRgba(file, &image, &rows)) image = RgbaImage();
    std::fclose(file);
    return image;
}

std::vector<uint8_t> WriteWithLibpng(const std::string& path, const LibpngPicture& picture) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return {};
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, picture.width, picture.height, picture.depth, picture.colorType,
                 picture.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> plte;
    // Only whole triples count: 7 bytes give two colours.
    for (size_t i = 0; i + 2 < picture.plte.size(); i += 3)
        plte.push_back(png_color{picture.plte[i], picture.plte[i + 1], picture.plte[i + 2]});
    if (!plte.empty()) png_set_PLTE(png, info, plte.data(), static_cast<int>(plte.size()));
    if (!picture.trns.empty())
        png_set_tRNS(png, info, const_cast<png_bytep>(picture.trns.data()), static_cast<int>(picture.trns.size()),
                     nullptr);
    png_write_info(png, info);
    // The row length is not passed but derived, so all rows must be equally long: 40 bytes at
    // height 4 make rows of 10. Height 0 must not reach the division.
    const size_t stride = picture.height > 0 ? picture.rows.size() / picture.height : 0;
    std::vector<png_bytep> rows;
    for (uint32_t y = 0; y < picture.height; ++y) rows.push_back(const_cast<png_bytep>(&picture.rows[y * stride]));
    // The rows are whole even for an interlaced picture: libpng picks out the pixels of each Adam7
    // pass itself.
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
    // Reading starts only after fclose, which flushes the last buffered bytes to the file.
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
