// The bitmap reader's codes, the one list of them: every part of the reader
// reports through these, and the driver prints them as read errors.
#pragma once

#include <cstdint>

#include "failure.h"

constexpr int16_t BMP_ERROR_OPEN = 1;          // source could not be opened
constexpr int16_t BMP_ERROR_NOT_BITMAP = 2;    // bad signature or header cut short
constexpr int16_t BMP_ERROR_UNSUPPORTED = 4;   // a kind not read, or codes the reader refuses
constexpr int16_t BMP_ERROR_TYPE = 5;          // a picture of a type the call does not take
constexpr int16_t BMP_ERROR_CHANGED = 6;       // the file changed while it was being converted
constexpr int16_t BMP_ERROR_GONE = 7;          // the rows asked for are gone (a caller's mistake)
constexpr int16_t BMP_ERROR_ALLOCATION = 100;  // buffer too large or not allocated

constexpr CodeMeaning kBmpCodes[] = {
    {BMP_ERROR_OPEN, "it cannot be opened", true},
    {BMP_ERROR_NOT_BITMAP, "not a bitmap", true},
    {BMP_ERROR_UNSUPPORTED, "a kind of bitmap not read", true},
    // Listed, as it always was, though no bitmap that passes the reader's
    // checks gives a type the record refuses.
    {BMP_ERROR_TYPE, "the picture's type was refused", true},
    {BMP_ERROR_CHANGED, "the file changed while it was being converted", true},
    // The reader was closed, or a pipe's rows were read on past what it
    // kept, before the rows were asked for again: the program never does.
    {BMP_ERROR_GONE, "its rows are no longer there to read", false},
    {BMP_ERROR_ALLOCATION, "its size cannot be held in memory", true},
};
