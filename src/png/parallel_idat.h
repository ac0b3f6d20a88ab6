// A picture's IDAT data compressed on several cores into the very bytes
// libpng and zlib write on one.
#pragma once

#include <png.h>

#include "image.h"

// How many threads the picture's IDAT data can be compressed with; 0 when
// libpng is to compress it itself: one processor, a zlib or libpng whose
// output is not the one reproduced, or a picture small enough for libpng to
// shrink zlib's window.
unsigned ParallelIdatThreads(const ImageData* image);

// After png_write_info: writes the IDAT chunks and IEND through libpng.
// Returns 0 when writing failed or memory ran out. libpng's error handler
// is left pointing at a frame that has returned: no libpng call that can
// fail may follow, only png_destroy_write_struct.
int WriteIdatInParallel(png_structp png, const ImageData* image, unsigned threads);
