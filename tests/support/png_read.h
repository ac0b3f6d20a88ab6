// Reads a PNG back with libpng's read side, independently of the writer;
// and writes one with libpng alone, at its defaults, for comparison.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct PngImage {
    bool ok = false;
    uint32_t width = 0;
    uint32_t height = 0;
    int bitDepth = 0;
    int colorType = 0;
    std::vector<uint8_t> plte;              // raw PLTE bytes (red, green, blue triples)
    std::vector<uint8_t> trns;              // a palette's tRNS alphas
    std::vector<uint8_t> pixels;            // rows packed: indices or RGB triples
    std::vector<std::string> chunkTypes;    // every chunk in file order
};

PngImage ReadPng(const std::string& path);

// Pixel (x, y) as 0x00RRGGBB, looking indices up in the palette.
uint32_t PngColourAt(const PngImage& png, uint32_t x, uint32_t y);

// A PNG of any kind as 8-bit red, green, blue and alpha, as a viewer without
// colour management shows it: palettes and their tRNS looked up, grey made
// colour, 16-bit channels rounded to 8 bits, opaque where there is no alpha.
// No gamma is applied. Empty pixels when it cannot be read.
struct RgbaImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> pixels;  // 4 bytes a pixel, top row first
    std::vector<uint8_t> iccProfile;  // the iCCP chunk's profile, uncompressed
};
RgbaImage ReadPngAsRgba(const std::string& path);

// A picture for libpng alone to write: `rows` hold its samples as PNG lays
// them out for `colorType` and `depth`, top row first, without filter bytes.
struct LibpngPicture {
    uint32_t width = 0;
    uint32_t height = 0;
    int colorType = 0;
    int depth = 8;
    bool interlaced = false;
    std::vector<uint8_t> rows;
    std::vector<uint8_t> plte;  // red, green, blue triples (palette pictures)
    std::vector<uint8_t> trns;  // a palette's alphas, or none
};

// The file libpng writes for `picture` with its default settings, written
// to `path` and read back; empty when it could not be written.
std::vector<uint8_t> WriteWithLibpng(const std::string& path, const LibpngPicture& picture);
