// Writes a picture, given a row at a time, as a PNG file through libpng.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "failure.h"
#include "image.h"
#include "platform.h"

constexpr int16_t PNG_ERROR_ARGUMENT = 1;    // no path, no rows, or no picture to write
constexpr int16_t PNG_ERROR_OPEN = 2;        // output could not be opened for writing
constexpr int16_t PNG_ERROR_LIBRARY = 3;     // libpng structures not created
constexpr int16_t PNG_ERROR_TYPE = 5;        // not one of the three image types
constexpr int16_t PNG_ERROR_EMPTY = 7;       // width or height is 0
constexpr int16_t PNG_ERROR_ROWS = 8;        // the source had no row to give: it keeps the reason
constexpr int16_t PNG_ERROR_WRITE = 999;     // libpng or the file system failed while writing

constexpr CodeMeaning kPngCodes[] = {
    {PNG_ERROR_ARGUMENT, "there is nothing to write", true},
    {PNG_ERROR_OPEN, "it cannot be opened for writing", true},
    {PNG_ERROR_LIBRARY, "libpng could not be set up", true},
    {PNG_ERROR_TYPE, "the picture is of no type the writer knows", true},
    {PNG_ERROR_EMPTY, "the picture has no pixels", true},
    // The program reports the reader's code instead.
    {PNG_ERROR_ROWS, "the source had no row to give", false},
    {PNG_ERROR_WRITE, "libpng or the file system failed", true},
};

// What the writer is told about a picture before its rows.
struct PngPicture {
    int16_t type = 0;           // IMAGE_PAL8, IMAGE_PAL16 or IMAGE_RGB
    int16_t bytesPerPixel = 0;  // IMAGE_RGB: 3 or 4 (quads, also when 0)
    int32_t width = 0;
    int32_t height = 0;
    int32_t paletteCount = 0;          // indexed types
    const uint8_t* palette = nullptr;  // paletteCount quads
    // The quads' fourth byte is alpha, kept: IMAGE_RGB is written as RGBA
    // (from quads), IMAGE_PAL8 with a tRNS chunk of its palette's alphas.
    bool alpha = false;
    // An ICC profile for an iCCP chunk, or none.
    const uint8_t* profile = nullptr;
    size_t profileBytes = 0;
};

// Bytes a pixel takes in the PNG's rows: 1 or 2 (indices), 3 (RGB), 4 (RGBA).
size_t PngPixelBytes(const PngPicture& picture);

// The picture's rows, top row first: width bytes (IMAGE_PAL8), 2 * width
// (IMAGE_PAL16) or width quads (IMAGE_RGB), or for IMAGE_RGB with
// bytesPerPixel 3, blue, green, red as a 24-bit bitmap holds them.
class PngRowSource {
public:
    virtual ~PngRowSource() = default;
    // The next row, valid until the next call; nullptr when it cannot be
    // had, and the source keeps the reason.
    virtual const uint8_t* NextRow() = 0;
    // Whether Restart can go back to the top whatever was read before.
    virtual bool CanRestart() const { return false; }
    // Back to the top row; false when the rows cannot be had again.
    virtual bool Restart() { return false; }
    // Called when the rows are no longer needed, before the output takes
    // its name: the source may close what it reads from.
    virtual void Finish() {}
};

[[nodiscard]] bool PngWriterAcceptsSize(int32_t width, int32_t height);

// What the writer is told by its caller.
struct PngWriteSettings {
    // MORVALIN_THREADS=N (1 to 64): N threads whatever the picture, 1 for
    // libpng alone; 0 (unset, or not such a number): a thread for each
    // processor, where a sample of the stream shows that they pay.
    unsigned threadsAsked = 0;
    // A stream of the threads that is not kept ends the write with
    // PNG_ERROR_WRITE, instead of libpng writing the file again: for a
    // caller that must not pass on libpng's work alone (the tests' build of
    // the program). No user setting reaches it.
    bool fallbackIsError = false;
};
// The settings a user gives, read from the environment (MORVALIN_THREADS).
PngWriteSettings PngWriteSettingsFromEnvironment();

// What a write did with the threads, for the caller to judge.
struct PngWriteReport {
    bool fellBack = false;  // the threads' stream was not kept
    // The picture's profile was left out: libpng's reason, else empty.
    std::string profileRefused;
    // Why the write failed, where the code alone does not say (the system's
    // reason, or libpng's), else empty.
    std::string failure;
    // The file the PNG was written into, however its name reached it: where
    // it is the source (written in place through a bind mount or another
    // link), deleting the source's name would delete the PNG.
    FileIdentity written;
};

// A writer's failure in words for the user: the report's reason, else what
// the code means.
std::string DescribeWriteFailure(const PngWriteReport& report, int16_t code);


// Writes `picture` to `path` from its rows: a palette PNG (PLTE of 256
// entries, and tRNS where it has alpha) for indexed pictures, an RGB or RGBA
// PNG for true colour. The rows are
// asked for once, or again from the top when the file has to be written
// again and the source can restart. Returns 1, or 0 with the reason in
// *errorCode (when errorCode is given): PNG_ERROR_ROWS when the source had
// no row to give. The output appears only when complete. `report` may be
// null.
[[nodiscard]] int SavePngRows(const char* path, const PngPicture& picture, PngRowSource* rows,
                              const PngWriteSettings& settings, PngWriteReport* report, int16_t* errorCode);

