// The bitmap reader's codes, the one list of them: every part of the reader
// reports through these, and the driver prints them as read errors.
#pragma once

#include <cstdint>

constexpr int16_t BMP_ERROR_OPEN = 1;          // source could not be opened
constexpr int16_t BMP_ERROR_NOT_BITMAP = 2;    // bad signature or header cut short
constexpr int16_t BMP_ERROR_UNSUPPORTED = 4;   // a kind not read, or codes the reader refuses
constexpr int16_t BMP_ERROR_TYPE = 5;          // the record refused the picture's type (the record's ReadBmp only)
constexpr int16_t BMP_ERROR_CHANGED = 6;       // the file changed while it was being converted
constexpr int16_t BMP_ERROR_ALLOCATION = 100;  // buffer too large or not allocated
