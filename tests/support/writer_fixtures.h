// Image records and the writer's result code, for the tests that call SavePng
// directly.
#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "record.h"

inline ImageData Pal8(int32_t width, int32_t height, int32_t paletteCount) {
    ImageData image;
    EXPECT_EQ(InitImage(&image, IMAGE_PAL8, width, height, paletteCount), 1);
    return image;
}

inline ImageData Rgb(int32_t width, int32_t height) {
    ImageData image;
    EXPECT_EQ(InitImage(&image, IMAGE_RGB, width, height, 0), 1);
    return image;
}

// 0 when the file was written, else SavePng's code. A stream of the threads
// that was not kept fails the test: no test passes on libpng's work alone.
inline int16_t SaveCode(const std::string& path, const ImageData& image) {
    int16_t code = 0;
    PngWriteReport report;
    const bool saved = SavePngWith(path.c_str(), &image, PngWriteSettingsFromEnvironment(), &report, &code);
    EXPECT_FALSE(report.fellBack) << path << ": the threads' stream was not kept";
    return saved ? 0 : code;
}
