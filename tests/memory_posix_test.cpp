// A conversion holds a strip of rows, never the picture: pictures far
// larger than the memory the program may use convert.
// POSIX only: the limit is set with ulimit -v.
#include <gtest/gtest.h>

#include <string>

#include "bmp_builder.h"
#include "picture_check.h"
#include "run_tool.h"

namespace {

TEST(Memory, PicturesLargerThanTheMemoryAllowedConvert) {
#ifdef MORVALIN_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
#endif
    // 3000 x 2000 pixels: 24 MB as quads, 18 MB in a 24-bit file, 6 MB in an
    // 8-bit one, all under an address-space limit of 16 MiB for the whole
    // program, its libraries and its threads included.
    BmpSpec fewColours = Picture(24, 3000, 2000, false, 21);
    for (uint32_t& pixel : fewColours.pixels) pixel &= 0x030303;
    struct Case {
        const char* name;
        BmpSpec bitmap;
    };
    const Case cases[] = {
        {"24-bit, true colour", Picture(24, 3000, 2000, false, 20)},
        {"24-bit, 64 colours", fewColours},
        {"32-bit top-down", Picture(32, 3000, 2000, true, 22)},
        {"8-bit", Picture(8, 3000, 2000, false, 23)},
    };
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "pic.bmp", BuildBmp(c.bitmap));
        const RunResult run = RunShell("ulimit -v 16384; \"$MORVALIN\" pic.bmp out.png; echo $?", dir.path());
        EXPECT_EQ(run.out, "1\n") << c.name;
        ExpectSamePicture(c.bitmap, dir / "out.png", c.name);
    }
}

}  // namespace
