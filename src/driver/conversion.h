// One conversion in two passes over the bitmap's rows: the first counts the
// picture's values and decides its palette, the second writes the PNG from
// the rows read again. Only a strip of rows is in memory at a time.
#pragma once

#include <cstdint>
#include <memory>

#include "bmp_rows.h"
#include "color_counter.h"
#include "color.h"
#include "png_writer.h"
#include "progress.h"

struct ColorPlan {
    bool reduce = false;  // written as a frequency-ordered 8-bit palette picture
    // The picture's alpha is kept: it has an alpha channel, and neither is
    // every pixel opaque nor every pixel wholly transparent (a writer that
    // leaves the alpha byte 0 means no transparency).
    bool alpha = false;
    PaletteReduction reduction;
    std::unique_ptr<ColorCounter> counter;  // the values counted, for mapping the rows
};

// The first pass: counts the values of the picture's rows, top row first,
// and plans the reduction of a picture of at most 256 values. Counting ends
// at the 257th value; the alpha of a picture that has an alpha channel is
// read on until it is known to be kept. Both passes add the rows they go
// through to `progress`. 1, or 0 with the reader's code.
[[nodiscard]] int PlanColors(BmpRows* bmp, ColorPlan* plan, Progress* progress, int16_t* readCode);

// The second pass: writes the PNG from the rows read again, through the
// palette the plan made. 1, or 0 with the reader's code in *readCode (the
// rows could not be had, or are not those counted: BMP_ERROR_CHANGED) or
// else the writer's in *writeCode. The source is closed once its rows are
// no longer needed, before the output takes its name. `report` says what
// the writer did with the threads.
[[nodiscard]] int WriteConvertedPng(BmpRows* bmp, const ColorPlan* plan, const char* output,
                                    const PngWriteSettings& settings, Progress* progress, PngWriteReport* report,
                                    int16_t* readCode, int16_t* writeCode);
