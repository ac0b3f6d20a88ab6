/*
 * Runs the converter on truncated, malformed, oversized and ordinary bitmaps and checks what is
 * left on disk as well as the status and text. Status 1 goes with a written PNG and status 0 with
 * a failed conversion, so most checks pair the status with a directory listing. Bad inputs mostly
 * start as a valid bitmap that is then cut short or has a header field overwritten.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bmp_builder.h"
#include "expected_text.h"
#include "picture_check.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

// Source, output and current directory are kept apart, so a stray file shows up in a listing
// wherever it lands. `root` must stay the first member: members are initialised in declaration
// order and the three paths are built from it.
struct Layout {
    TempDir root;
    std::string work, sources, outputs;
    Layout() : work(root / "work"), sources(root / "src"), outputs(root / "out") {
        MakeDirectory(work);
        MakeDirectory(sources);
        MakeDirectory(outputs);
    }
};

std::vector<std::string> Names(const std::string& dir) { return ListDirectory(dir); }

}  // namespace

// Every prefix of a valid bitmap must end cleanly: status 0 or 1 by itself,
// never a signal, and status 1 only with a valid PNG written.
TEST(HostileFiles, EveryPrefixEndsCleanly) {
    TempDir dir;
    for (int bitCount : {8, 16, 24, 32}) {
        const std::vector<uint8_t> full = BuildBmp(Picture(bitCount, 3, 2, false, 21));
        // Length 0 gives an empty file, and `<=` makes the last pass the whole, uncut bitmap.
        for (size_t length = 0; length <= full.size(); ++length) {
            const std::string label = std::to_string(bitCount) + "-bit prefix " + std::to_string(length);
            WriteFile(dir / "p.bmp", std::vector<uint8_t>(full.begin(), full.begin() + length));
            RunResult run = RunMorvalin({"p.bmp", "p.png"}, dir.path());
            ASSERT_EQ(run.signal, 0) << label;
            ASSERT_TRUE(run.exitStatus == 0 || run.exitStatus == 1) << label << ": " << run.exitStatus << run.err;
            if (run.exitStatus == 1) {
                EXPECT_TRUE(ReadPng(dir / "p.png").ok) << label;
                // A PNG left here would make the next failing prefix look as if it had written
                // one.
                RemoveFile(dir / "p.png");
            } else {
                EXPECT_FALSE(FileExists(dir / "p.png")) << label;
            }
        }
    }
}

// A failed conversion touches nothing: the existing output keeps its bytes,
// the source stays even with /d, and no file appears anywhere.
TEST(HostileFiles, FailuresLeaveEveryFileAsItWas) {
    BmpSpec sixteen;
    sixteen.bitCount = 16;
    sixteen.width = 20;
    sixteen.height = 15;
    // 20 x 15 gives 300 pixels with indices 0 to 299, while a PNG palette holds at most 256
    // entries. The palette repeats one colour, so the case rests on the number of entries, not on
    // distinct colours.
    for (uint32_t i = 0; i < 300; ++i) sixteen.pixels.push_back(i);
    sixteen.palette.assign(300, 0x123456);  // indices, too many for a palette PNG
    const std::vector<uint8_t> valid = BuildBmp(Picture(24, 3, 3, false, 4));
    struct Case {
        const char* name;
        std::vector<uint8_t> source;  // empty: the source does not exist
        std::string message;
    };
    const Case cases[] = {
        {"missing source", {}, "ReadBmp"},
        {"not a bitmap", {'G', 'I', 'F', '8', '9', 'a'}, "ReadBmp"},
        {"compressed", WithU32(valid, kOffCompression, 1), "ReadBmp"},
        {"negative width", WithU32(valid, kOffWidth, 0xFFFFFFF0u), "ReadBmp"},
        {"no pixels", WithU32(valid, kOffWidth, 0), "SavePng"},
        {"16-bit palette", BuildBmp(sixteen), "SavePng"},
    };
    const std::vector<uint8_t> previous = {'p', 'r', 'e', 'v', 'i', 'o', 'u', 's'};
    for (const Case& c : cases) {
        Layout layout;
        if (!c.source.empty()) WriteFile(layout.sources + "/pic.bmp", c.source);
        WriteFile(layout.outputs + "/pic.png", previous);
        // Listed after the source is written and before the run; for the missing source this is an
        // empty list, which must stay empty.
        const auto sourcesBefore = Names(layout.sources);
        RunResult run = RunMorvalin({"/d", layout.sources + "/pic.bmp", layout.outputs + "/pic.png"}, layout.work);
        EXPECT_EQ(run.exitStatus, 0) << c.name;
        // "ReadBmp" and "SavePng" are both seven characters long, so this tells which stage
        // reported the failure without fixing the rest of the line. A message of another length
        // needs another count.
        EXPECT_EQ(run.out.compare(0, 7, c.message), 0) << c.name;
        EXPECT_EQ(ReadFile(layout.outputs + "/pic.png"), previous) << c.name;
        EXPECT_EQ(Names(layout.outputs), std::vector<std::string>{"pic.png"}) << c.name;
        EXPECT_EQ(Names(layout.sources), sourcesBefore) << c.name;
        EXPECT_TRUE(Names(layout.work).empty()) << c.name;
    }
}

// The counterpart of the failures: here /d does remove the source, so the PNG is compared with the
// bitmap kept in memory.
TEST(HostileFiles, SuccessWritesOnlyTheOutput) {
    Layout layout;
    const BmpSpec bitmap = Picture(32, 4, 4, true, 5);
    WriteFile(layout.sources + "/pic.bmp", BuildBmp(bitmap));
    RunResult run = RunMorvalin({"/d", layout.sources + "/pic.bmp", layout.outputs + "/pic.png"}, layout.work);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(Names(layout.outputs), std::vector<std::string>{"pic.png"});
    EXPECT_TRUE(Names(layout.sources).empty());
    EXPECT_TRUE(Names(layout.work).empty());
    ExpectSamePicture(bitmap, layout.outputs + "/pic.png", "32-bit top-down");
}

// Sizes libpng refuses end in its error, after the reader's checks and the
// output's opening, as before, but with nothing counted or allocated for them.
TEST(HostileFiles, PicturesTooLargeForPngEndInTheWritersError) {
    struct Case {
        int bitCount;
        uint32_t width;
        uint32_t height;
    };
    // libpng's default limit is 1,000,000 in each direction: the first case is one over in width,
    // the last one over in height.
    const Case cases[] = {{24, 1000001, 1}, {8, 1, 50000000}, {32, 2, 1000001}};
    TempDir dir;
    for (const Case& c : cases) {
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height);
        BmpSpec header;
        header.bitCount = c.bitCount;
        // The sizes are patched into the finished bytes of a bitmap given no pixels, so the file
        // stays small whatever it claims to hold.
        WriteFile(dir / "big.bmp", WithU32(WithU32(BuildBmp(header), kOffWidth, c.width), kOffHeight, c.height));
        RunResult run = RunMorvalin({"big.bmp"}, dir.path());
        EXPECT_EQ(run.exitStatus, 0) << label;
        EXPECT_EQ(run.out, WriteError(999)) << label;
        EXPECT_NE(run.err.find("libpng error"), std::string::npos) << label << run.err;
        // With an output directory that does not exist the code is 2, not 999: opening the output
        // fails before libpng sees the size.
        EXPECT_EQ(RunMorvalin({"big.bmp", "missing/big.png"}, dir.path()).out, WriteError(2)) << label;
        EXPECT_EQ(dir.List(), std::vector<std::string>{"big.bmp"}) << label;
    }
}
