/* The floor: the least any converter must do to turn one of the benchmark's
 * bitmaps into the PNG morvalin writes. It reads the whole file, picks the
 * same colour type (a palette of the used colours, most frequent first, when
 * there are at most 256; RGB otherwise) and hands the pixels to libpng with
 * its default settings. Nothing else: no checks beyond what it needs not to
 * crash on the benchmark's own files, no safe output file, no messages.
 *   png_floor source.bmp output.png    exits 0 after writing */
#include <png.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static uint32_t u32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

struct slot { uint32_t key; uint32_t count; };
static struct slot table[1024];
static int distinct;

/* Finds or adds a key; returns its slot, or -1 past 256 keys. */
static int find(uint32_t key) {
    uint32_t j = (key * 2654435761u) >> 22;
    while (table[j].count != 0 && table[j].key != key) j = (j + 1) & 1023;
    if (table[j].count == 0) {
        if (distinct == 256) return -1;
        table[j].key = key;
        ++distinct;
    }
    return (int)j;
}

static int by_count(const void* a, const void* b) {
    const struct slot* x = *(struct slot* const*)a;
    const struct slot* y = *(struct slot* const*)b;
    if (x->count != y->count) return x->count < y->count ? 1 : -1;
    return x->key < y->key ? -1 : x->key > y->key;
}

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    FILE* in = fopen(argv[1], "rb");
    if (!in) return 1;
    fseek(in, 0, SEEK_END);
    long size = ftell(in);
    fseek(in, 0, SEEK_SET);
    uint8_t* file = malloc(size);
    if (!file || fread(file, 1, size, in) != (size_t)size) return 1;
    fclose(in);

    const uint32_t offset = u32(file + 10), width = u32(file + 18);
    const int32_t height = (int32_t)u32(file + 22);
    const int bytes = (file[28] | file[29] << 8) / 8;
    const uint32_t rows = height < 0 ? -height : height;
    const size_t stride = ((size_t)width * bytes + 3) & ~(size_t)3;
    const uint8_t* colours = file + 14 + u32(file + 14);
#define ROW(y) (file + offset + (height < 0 ? (y) : rows - 1 - (y)) * stride)

    /* Count the pixel values: directly for 8 bits, hashed for true colour. */
    uint32_t last = 0;
    int lastSlot = -1;
    if (bytes == 1) {
        uint32_t counts[256] = {0};
        for (uint32_t y = 0; y < rows; ++y)
            for (uint32_t x = 0; x < width; ++x) ++counts[ROW(y)[x]];
        for (int v = 0; v < 256; ++v)
            if (counts[v]) table[find(v)].count = counts[v];
    }
    for (uint32_t y = 0; y < rows && distinct >= 0 && bytes > 1; ++y) {
        const uint8_t* p = ROW(y);
        for (uint32_t x = 0; x < width; ++x, p += bytes) {
            uint32_t key = bytes == 1 ? p[0] : bytes == 3 ? (p[0] | p[1] << 8 | p[2] << 16) : u32(p);
            if (key != last || lastSlot < 0) {
                if ((lastSlot = find(key)) < 0) { distinct = -1; break; }
                last = key;
            }
            ++table[lastSlot].count;
        }
    }

    FILE* out = fopen(argv[2], "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, NULL, NULL, NULL);
    png_infop info = png_create_info_struct(png);
    if (!out || !png || !info || setjmp(png_jmpbuf(png))) return 1;
    png_init_io(png, out);

    if (distinct > 0) {
        struct slot* order[256];
        int n = 0;
        for (int j = 0; j < 1024; ++j)
            if (table[j].count) order[n++] = &table[j];
        qsort(order, n, sizeof order[0], by_count);
        png_color plte[256] = {{0, 0, 0}};
        uint8_t index[1024];
        for (int i = 0; i < n; ++i) {
            uint32_t key = order[i]->key;
            const uint8_t* c = bytes == 1 ? colours + 4 * key : (const uint8_t*)&key;
            plte[i].red = c[2], plte[i].green = c[1], plte[i].blue = c[0];
            index[order[i] - table] = (uint8_t)i;
        }
        png_set_IHDR(png, info, width, rows, 8, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_PLTE(png, info, plte, 256);
        png_write_info(png, info);
        uint8_t* line = malloc(width);
        uint8_t direct[256];
        if (bytes == 1)
            for (int j = 0; j < 1024; ++j)
                if (table[j].count) direct[table[j].key] = index[j];
        for (uint32_t y = 0; y < rows; ++y) {
            const uint8_t* p = ROW(y);
            if (bytes == 1) {
                for (uint32_t x = 0; x < width; ++x) line[x] = direct[p[x]];
                png_write_row(png, line);
                continue;
            }
            lastSlot = -1;
            for (uint32_t x = 0; x < width; ++x, p += bytes) {
                uint32_t key = bytes == 1 ? p[0] : bytes == 3 ? (p[0] | p[1] << 8 | p[2] << 16) : u32(p);
                if (key != last || lastSlot < 0) lastSlot = find(key), last = key;
                line[x] = index[lastSlot];
            }
            png_write_row(png, line);
        }
    } else {
        png_set_IHDR(png, info, width, rows, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        png_set_bgr(png);
        if (bytes == 4) png_set_filler(png, 0, PNG_FILLER_AFTER);
        for (uint32_t y = 0; y < rows; ++y) png_write_row(png, ROW(y));
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return fclose(out) == 0 ? 0 : 1;
}
