// A picture held whole in memory: the image record, and the reader, colour
// count, palette reduction and PNG writer that work on it. This is the API
// for a caller that has, or wants, the whole picture; the program itself
// converts a strip of rows at a time (conversion.h) and does not link it.
// Each function is built on the same bitmap reader, counter and writer the
// program uses, so a record gives the program's bytes: the tests, the
// conversion fuzzer and the stage benchmark take it as their oracle.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bmp_rows.h"
#include "color.h"
#include "image.h"
#include "platform.h"
#include "png_writer.h"

// ---- The record.

struct ImageData {
    int16_t type = 0;
    int16_t bytesPerPixel = 0;
    int32_t width = 0;
    int32_t height = 0;
    int32_t paletteCount = 0;
    ImageBlock palette;  // paletteCount quads; indexed types only
    ImageBlock bits;     // rows top to bottom, width * bytesPerPixel bytes each, no gaps
    // The quads' fourth byte (of the pixels, or of the palette once reduced)
    // is the alpha of a bitmap with an alpha mask: SavePng keeps it where
    // the picture is neither all opaque nor all wholly transparent.
    bool alpha = false;
    // The colour profile the bitmap embeds, written as an iCCP chunk; or none.
    ImageBlock profile;
    size_t profileBytes = 0;
    // The pixels, in buffer order, that were given values: [filledBegin,
    // filledEnd). The others are the zeros the buffer was created with, whose
    // memory may never have been touched; reading them back would make a
    // huge picture that a short file declares cost its full size. InitImage
    // counts the whole picture as filled; the reader narrows the range to
    // the rows the file held.
    size_t filledBegin = 0;
    size_t filledEnd = 0;
    // The file the picture was read from: a caller that deletes the source
    // on request (the record deletes nothing) deletes exactly that file,
    // not whatever its name holds later.
    FileIdentity source;
};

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


// ---- Reading.


// Reads a Windows or OS/2 bitmap of any kind the reader reads into `image`,
// rows the file never held left as the zeros they are. Returns 1, or 0 with
// the reader's code (bmp_codes.h) in *errorCode (when
// errorCode is given).
[[nodiscard]] int16_t ReadBmp(ImageData* image, const char* path, int16_t* errorCode);

// ---- Counting and reducing colours.

// Releases both arrays of a colour table; always 1.
int FreeColorTable(ColorTable* table);

// Scans the slots in slot order for `color`; on success stores the slot's
// index through `index` (when given) and returns 1.
[[nodiscard]] int FindColor(const ColorTable* table, uint32_t color, int32_t* index);

// Counts the values of an IMAGE_PAL8 picture by direct indexing: slot v stands
// for value v. Returns the number of distinct values (unsorted), 0 otherwise.
[[nodiscard]] int32_t CountPal8Colors(const ImageData* image, ColorTable* table);

// Counts the distinct values of any picture: IMAGE_PAL8 as above, IMAGE_PAL16
// and IMAGE_RGB by hashing, after which the table is sorted. 0 when there are
// no pixels or more than 256 distinct values (the table is then released).
[[nodiscard]] int32_t CountColors(const ImageData* image, ColorTable* table);

// CountColors for IMAGE_PAL16 and IMAGE_RGB pictures that also records where
// each value went: with a result n > 0, byte p of the pixel buffer holds the
// number of the slot (0 to 255) that pixel p's value was counted in, for
// every pixel p the reader filled (filledBegin <= p < filledEnd); the rest of
// the buffer is undefined. With 0 (no pixels, more than 256 values, another
// type) the pixels are exactly as they were.
//
// Counting reads only the filled pixels; the others count as the zeros they
// are, with the same counts, slots and order as if they had been read.
[[nodiscard]] int32_t CountAndMarkColors(ImageData* image, ColorTable* table);

// Rewrites `n` slot numbers (hashed pictures) as new indices; `out` may be
// `marks` itself.
void MapMarkedPixels(const PaletteReduction* plan, const uint8_t* marks, size_t n, uint8_t* out);

// Rewrites a picture of at most 256 distinct values as IMAGE_PAL8 with a
// frequency-ordered palette of the used colours (1), or leaves it exactly as
// it was (0).
int OptimizePalette(ImageData* image);

// ---- Writing.

// False when libpng will refuse the picture's size (by default a width or
// height above 1,000,000): no work that only a successful write could use is
// worth doing then. SavePng still reports the refusal itself.
[[nodiscard]] bool PngWriterAccepts(const ImageData* image);

// Writes `image` to `path`: a palette PNG (PLTE of 256 entries) for indexed
// images, an RGB PNG for true colour. Returns 1, or 0 with the writer's code
// (png_writer.h) in *errorCode (when errorCode is given). The output appears
// only when complete.
[[nodiscard]] int SavePng(const char* path, const ImageData* image, int16_t* errorCode);

// SavePng with the writer's settings given instead of read from the
// environment, and what the write did with the threads in *report (when
// given): a caller that must know whether the threads' stream was kept.
[[nodiscard]] int SavePngWith(const char* path, const ImageData* image, const PngWriteSettings& settings,
                              PngWriteReport* report, int16_t* errorCode);
