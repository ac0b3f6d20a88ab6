// A colour profile embedded in a version-5 bitmap goes into the PNG as an
// iCCP chunk, byte for byte; one that cannot be carried is left out with one
// line on standard error, and the conversion goes on. Files without one get
// no colour chunk at all.
#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "bmp_builder.h"
#include "picture_check.h"
#include "png_read.h"
#include "run_tool.h"

TEST(ColourProfile, AnEmbeddedProfileIsCarriedOrLeftOutWithANote) {
    const BmpSpec bitmap = Picture(24, 19, 7, false, 3);
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        std::vector<uint8_t> carried;  // the iCCP chunk's profile; empty: none
        const char* note;              // what standard error begins with after the name
    };
    std::vector<uint8_t> garbage(300, 0x55);
    const Case cases[] = {
        {"a display profile", BuildBmpWithProfile(bitmap, DisplayProfile(200)), DisplayProfile(200), ""},
        {"a profile libpng refuses", BuildBmpWithProfile(bitmap, garbage), {}, ": colour profile left out: "},
        {"a profile the file's end cuts", BuildBmpWithProfile(bitmap, DisplayProfile(), 4000), {},
         ": colour profile left out: the file ends inside it"},
        {"a profile of 4 GB", BuildBmpWithProfile(bitmap, DisplayProfile(), 0xFFFFFFFF), {},
         ": colour profile left out: it is larger than 8 MB"},
        {"no profile", BuildBmp(bitmap), {}, ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        WriteFile(dir / "pic.bmp", c.file);
        RemoveFile(dir / "pic.png");
        const RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
        EXPECT_EQ(run.exitStatus, 1) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        if (*c.note == '\0') {
            EXPECT_EQ(run.err, "") << c.name;
        } else {
            EXPECT_EQ(run.err.rfind(std::string("morvalin: pic.bmp") + c.note, 0), 0u) << c.name << ": " << run.err;
            EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << c.name << ": one line, " << run.err;
        }
        EXPECT_EQ(ReadPngAsRgba(dir / "pic.png").iccProfile, c.carried) << c.name;
        // The pixels are the file's own, and a file without a profile gets
        // no colour chunk (sRGB, gAMA, cHRM) either.
        if (c.carried.empty()) {
            ExpectSamePicture(bitmap, dir / "pic.png", c.name);
        }
    }
}
