#include <gtest/gtest.h>
#include <png.h>

#include <string>
#include <vector>

#include "bmp_builder.h"
#include "expected_text.h"
#include "picture_check.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

const std::string kUsage =
    "\nmorvalin\tversion 1.12\n\n\x83R\x83}\x83\x93\x83h: morvalin [\x83I\x83v\x83V\x83\x87\x83\x93] "
    "(\x83\\\x81[\x83X\x83t\x83@\x83" "C\x83\x8b\x96\xbc) [\x8fo\x97\xcd\x83t\x83@\x83" "C\x83\x8b\x96\xbc] \n\n"
    "BMP\x82\xcc\x83\\\x81[\x83X\x89\xe6\x91\x9c\x83t\x83@\x83" "C\x83\x8b\x82\xf0\x93\xc7\x82\xdd\x82\xb1"
    "\x82\xdd\x81" "APNG\x8c`\x8e\xae\x82\xc5\x8fo\x97\xcd\x82\xb5\x82\xdc\x82\xb7\x81" "B\n"
    "\n  \x83I\x83v\x83V\x83\x87\x83\x93: /d        \x8fo\x97\xcd\x8c\xe3\x81" "A\x83\\\x81[\x83X\x83t\x83@\x83"
    "C\x83\x8b\x82\xf0\x8d\xed\x8f\x9c\x82\xb7\x82\xe9\x81" "B\n";

}  // namespace

// Widths 1 to 5 reach every row padding a bitmap can have: at 24 bits the rows take 3, 6, 9, 12
// and 15 bytes and need 1, 2, 3, 0 and 1 more to fill a multiple of four.
TEST(Convert, EveryBitCountWidthAndRowOrder) {
    TempDir dir;
    uint32_t seed = 1;
    for (int bitCount : {8, 24, 32}) {
        for (int32_t width = 1; width <= 5; ++width) {
            for (bool topDown : {false, true}) {
                const BmpSpec bitmap = Picture(bitCount, width, 3, topDown, seed++);
                const std::string label = std::to_string(bitCount) + "-bit, width " +
                                          std::to_string(width) + (topDown ? ", top-down" : "");
                WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
                RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
                // Stops the test here on failure, since the comparison below needs the PNG of this
                // round.
                ASSERT_EQ(run.exitStatus, 1) << label << run.err;
                EXPECT_EQ(run.out, "") << label;
                ExpectSamePicture(bitmap, dir / "pic.png", label);
            }
        }
    }
}

// A PNG palette holds at most 256 entries, so 400 colours can only be kept by writing RGB.
TEST(Convert, ManyColoursStayTrueColour) {
    TempDir dir;
    BmpSpec bitmap = Picture(24, 20, 20, false, 99);  // 400 distinct colours
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    ASSERT_EQ(RunMorvalin({"pic.bmp", "out.png"}, dir.path()).exitStatus, 1);
    EXPECT_EQ(ReadPng(dir / "out.png").colorType, PNG_COLOR_TYPE_RGB);
    ExpectSamePicture(bitmap, dir / "out.png", "400 colours");
}

// The limit is on pixel values, not on colours: all 300 palette entries are the same colour, yet
// 300 different values are more than the 256 that can be counted. A 24-bit picture would go on as
// true colour, while this one ends in an error.
TEST(Convert, SixteenBitPictureWithManyValuesFailsCleanly) {
    TempDir dir;
    BmpSpec bitmap;
    bitmap.bitCount = 16;
    bitmap.width = 20;
    bitmap.height = 15;  // 300 distinct values
    for (uint32_t i = 0; i < 300; ++i) bitmap.pixels.push_back(i);
    bitmap.palette.assign(300, 0x123456);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    // An output from before lets the test see that a failed conversion leaves it alone.
    WriteFile(dir / "pic.png", {'o', 'l', 'd'});
    RunResult run = RunMorvalin({"/d", "pic.bmp"}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, WriteError(999));
    EXPECT_NE(run.err.find("libpng error"), std::string::npos) << run.err;
    // The old output is untouched, no temporary is left, the source stays.
    EXPECT_EQ(ReadFile(dir / "pic.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"pic.bmp", "pic.png"}));
}

TEST(CommandLine, UsageTextAndStatus) {
    TempDir dir;
    const std::vector<std::vector<std::string>> usageLines = {
        {}, {"/d"}, {"/D", "pic.bmp"}, {"/x", "pic.bmp"}, {"/", "pic.bmp"}};
    for (const auto& args : usageLines) {
        RunResult run = RunMorvalin(args, dir.path());
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, AsWritten(kUsage));
        EXPECT_EQ(run.err, std::string("usage: morvalin [/d] source [output]  (morvalin --help for English)") + LineEnd());
    }
    // Help is the same usage text, byte for byte, then an English summary.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-h"}, {"--help"}, {"/d", "-h", "x.bmp"}}) {
        RunResult run = RunMorvalin(args, dir.path());
        EXPECT_EQ(run.exitStatus, 0);
        const std::string usage = AsWritten(kUsage);
        ASSERT_EQ(run.out.compare(0, usage.size(), usage), 0) << run.out;
        const std::string english = run.out.substr(usage.size());
        for (const char* part : {"Usage: morvalin [/d | -d] source [output]", "/d, -d", "pic.bmp -> pic.png",
#ifdef _WIN32
                                 "other \"/\", \"\\\" or \":\" (/photos/pic.bmp is a file name)",
#else
                                 "other \"/\" (/home/u/pic.bmp is a file name)",
#endif
                                 "1 = converted, 0 = failed",
#ifdef _WIN32
                                 "WINDOWS.txt, beside morvalin.exe, explains every message and code"
#else
                                 "\"man morvalin\" explains every message and code"
#endif
                                })
            EXPECT_NE(english.find(part), std::string::npos) << part;
        for (unsigned char c : english) EXPECT_LT(c, 0x80) << "the summary is ASCII";
    }
    for (const char* option : {"-V", "--version"}) {
        RunResult run = RunMorvalin({option}, dir.path());
        EXPECT_EQ(run.exitStatus, 0);
        EXPECT_EQ(run.out, AsWritten("morvalin 1.12\n"));
    }
    EXPECT_TRUE(dir.List().empty());
}

TEST(CommandLine, ReadErrorsPrintTheirCode) {
    TempDir dir;
    RunResult missing = RunMorvalin({"/d", "no such.bmp"}, dir.path());
    EXPECT_EQ(missing.exitStatus, 0);
    EXPECT_EQ(missing.out, ReadError(1) + NotFound("no such.bmp"));

    WriteFile(dir / "text.bmp", {'h', 'e', 'l', 'l', 'o'});
    RunResult text = RunMorvalin({"/d", "text.bmp"}, dir.path());
    EXPECT_EQ(text.exitStatus, 0);
    EXPECT_EQ(text.out, ReadError(2));

    // An embedded JPEG is not read.
    BmpSpec bitmap = Picture(8, 2, 2, false, 5);
    std::vector<uint8_t> jpeg = WithU16(BuildBmp(bitmap), kOffBitCount, 24);
    PutU32(&jpeg, kOffCompression, 4);
    WriteFile(dir / "rle.bmp", jpeg);
    RunResult compressed = RunMorvalin({"rle.bmp"}, dir.path());
    EXPECT_EQ(compressed.out, ReadError(4));

    // A directory cannot be opened as a file.
    ASSERT_TRUE(MakeDirectory(dir / "folder.bmp"));
    RunResult folder = RunMorvalin({"/d", "folder.bmp"}, dir.path());
    EXPECT_EQ(folder.exitStatus, 0);
    EXPECT_EQ(folder.out, ReadError(1) + NotFound("folder.bmp"));

    std::vector<uint8_t> negative = BuildBmp(bitmap);
    PutU32(&negative, kOffWidth, static_cast<uint32_t>(-2));
    WriteFile(dir / "neg.bmp", negative);
    EXPECT_EQ(RunMorvalin({"neg.bmp"}, dir.path()).out, ReadError(100));

    // Failures never delete the source and never write an output.
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"folder.bmp", "neg.bmp", "rle.bmp", "text.bmp"}));
}

// A picture of 0 by 0 passes the reader and is refused only when it is to be written, hence a
// write error. With /d given, the listing also shows that deletion waits for success.
TEST(CommandLine, EmptyPictureIsWriteErrorSevenAndKeepsTheSource) {
    TempDir dir;
    BmpSpec bitmap;
    bitmap.width = 0;
    bitmap.height = 0;
    WriteFile(dir / "empty.bmp", BuildBmp(bitmap));
    RunResult run = RunMorvalin({"/d", "empty.bmp"}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, WriteError(7));
    EXPECT_EQ(dir.List(), std::vector<std::string>{"empty.bmp"});
}

TEST(CommandLine, DeleteOptionRemovesTheSourceAfterSuccess) {
    TempDir dir;
    const BmpSpec bitmap = Picture(24, 3, 3, false, 7);
    for (const char* option : {"/d", "-d", "/delete"}) {
        // Written anew in each round, because the round before deleted it.
        WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
        RunResult run = RunMorvalin({option, "pic.bmp"}, dir.path());
        EXPECT_EQ(run.exitStatus, 1) << option;
        EXPECT_EQ(dir.List(), std::vector<std::string>{"pic.png"}) << option;
        ExpectSamePicture(bitmap, dir / "pic.png", option);
        // Otherwise the next round would find this PNG and could pass without having written one.
        RemoveFile(dir / "pic.png");
    }
}

// `morvalin *.bmp` in a folder of bitmaps reads as `morvalin a.bmp b.bmp
// c.bmp`: the second bitmap is never taken for the output, and what is
// ignored is said.
TEST(CommandLine, AGlobNeverOverwritesAnotherBitmap) {
    const std::vector<std::vector<std::string>> globs = {
        {"a.bmp", "b.bmp", "c.bmp"}, {"/d", "a.bmp", "b.bmp", "c.bmp"}, {"-d", "a.bmp", "b.bmp"}};
    for (const auto& args : globs) {
        TempDir dir;
        std::vector<std::vector<uint8_t>> files;
        for (const char* name : {"a.bmp", "b.bmp", "c.bmp"}) {
            // The seeds are 40, 41 and 42, one for each file, so that the comparisons below can
            // tell the bitmaps apart.
            files.push_back(BuildBmp(Picture(24, 3, 2, false, static_cast<uint32_t>(files.size() + 40))));
            WriteFile(dir / name, files.back());
        }
        const RunResult run = RunMorvalin(args, dir.path());
        const std::string label = args[0] + " ... (" + std::to_string(args.size()) + " arguments)";
        EXPECT_EQ(run.exitStatus, 0) << label;
        EXPECT_EQ(run.out, WriteError(2)) << label;
        EXPECT_NE(run.err.find("morvalin: not overwritten: b.bmp is a bitmap"), std::string::npos) << run.err;
        // Compares two truth values: the message must appear when c.bmp was passed and must be
        // absent for the list that ends at b.bmp.
        EXPECT_EQ(run.err.find("ignored: c.bmp") != std::string::npos, args.back() == "c.bmp") << run.err;
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.bmp", "b.bmp", "c.bmp"})) << label;
        EXPECT_EQ(ReadFile(dir / "a.bmp"), files[0]) << label;
        EXPECT_EQ(ReadFile(dir / "b.bmp"), files[1]) << label;
    }

    // A name after the output is ignored, and said to be; the conversion
    // itself goes on.
    TempDir dir;
    const BmpSpec bitmap = Picture(8, 3, 3, false, 43);
    WriteFile(dir / "a.bmp", BuildBmp(bitmap));
    // After the output even -d is just a surplus name: it is reported as ignored and a.bmp stays.
    const RunResult run = RunMorvalin({"a.bmp", "out.png", "c.bmp", "-d"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("morvalin: ignored: c.bmp") + LineEnd() + "morvalin: ignored: -d" + LineEnd());
    ExpectSamePicture(bitmap, dir / "out.png", "with names after the output");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.bmp", "out.png"}));
}

TEST(CommandLine, AbsolutePathsAreFileNames) {
    TempDir dir;
    const BmpSpec bitmap = Picture(24, 2, 2, false, 8);
    WriteFile(dir / "a.bmp", BuildBmp(bitmap));
    // The contents decide, not the extension: these three bytes are no bitmap, so b.bmp may be
    // replaced, unlike the b.bmp of the glob test.
    WriteFile(dir / "b.bmp", {'o', 'l', 'd'});
    // The second name is the output: it is replaced by the picture, never deleted.
    RunResult run = RunMorvalin({dir / "a.bmp", "b.bmp"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    ExpectSamePicture(bitmap, dir / "b.bmp", "absolute source");
    EXPECT_TRUE(FileExists(dir / "a.bmp"));

    // Run from the root directory, so a.png beside the source shows that the derived name follows
    // the source's path and not the working directory.
    RunResult deleting = RunMorvalin({"/d", dir / "a.bmp"}, "/");
    EXPECT_EQ(deleting.exitStatus, 1);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"a.png", "b.bmp"}));
}

// The source has no extension but its directory has a dot. Cutting the whole path at its last dot
// would give old.png; the right name is old.dir/pic.png, and the listing of the top folder shows
// that nothing landed there.
TEST(CommandLine, DerivedOutputStaysInTheSourceDirectory) {
    TempDir dir;
    ASSERT_TRUE(MakeDirectory(dir / "old.dir"));
    const BmpSpec bitmap = Picture(8, 2, 2, false, 9);
    WriteFile(dir / "old.dir/pic", BuildBmp(bitmap));
    ASSERT_EQ(RunMorvalin({"old.dir/pic"}, dir.path()).exitStatus, 1);
    ExpectSamePicture(bitmap, dir / "old.dir/pic.png", "dotted directory");
    EXPECT_EQ(dir.List(), std::vector<std::string>{"old.dir"});
}

TEST(CommandLine, OutputThatIsTheSourceIsReplacedButNotDeleted) {
    TempDir dir;
    const BmpSpec bitmap = Picture(24, 2, 2, false, 10);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    // The two spellings differ, so comparing the names as text would not find that they mean one
    // file. Taking them for two files would refuse the output as another bitmap, or let /d delete
    // the fresh PNG.
    RunResult run = RunMorvalin({"/d", "pic.bmp", "./pic.bmp"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1);
    ExpectSamePicture(bitmap, dir / "pic.bmp", "same file");
}


// A file cut short (an interrupted copy or download) still converts, its
// missing rows black, but the program says so on standard error, and under
// /d keeps the source: it may be all that is left of the picture. Standard
// output and the exit status are those of any conversion. A file that ends
// only inside its last row's padding, or run-length codes that end with
// their end-of-bitmap code, are whole.
TEST(CommandLine, AFileCutShortIsSaidAndKept) {
    const BmpSpec photo = Picture(24, 7, 10, false, 4);  // rows of 21 bytes and 3 of padding
    const std::vector<uint8_t> whole = BuildBmp(photo);
    const size_t pixelsAt = whole.size() - 10 * 24;
    BmpSpec runs = Picture(8, 6, 5, false, 2);
    runs.compression = 1;
    runs.codes = EncodeRle(runs);
    const std::vector<uint8_t> rle = BuildBmp(runs);
    BmpSpec early = runs;
    early.codes = {3, 1, 0, 1};  // a run, then the end of the bitmap
    struct Case {
        const char* name;
        std::vector<uint8_t> file;
        const char* said;  // standard error after "morvalin: pic.bmp", or ""
    };
    const Case cases[] = {
        {"cut inside its fourth row", std::vector<uint8_t>(whole.begin(), whole.begin() + pixelsAt + 3 * 24 + 5),
         " ends after 4 of 10 rows; the rest is black"},
        {"cut before its pixels", std::vector<uint8_t>(whole.begin(), whole.begin() + pixelsAt),
         " ends after 0 of 10 rows; the rest is black"},
        {"cut inside its last row's padding", std::vector<uint8_t>(whole.begin(), whole.end() - 2), ""},
        {"whole", whole, ""},
        {"run-length codes cut", std::vector<uint8_t>(rle.begin(), rle.end() - 9),
         " ends after 5 of 5 rows; the rest is black"},  // the top row has some of its codes
        {"run-length codes ending early on purpose", BuildBmp(early), ""},
    };
    TempDir dir;
    for (const Case& c : cases) {
        WriteFile(dir / "pic.bmp", c.file);
        const RunResult run = RunMorvalin({"/d", "pic.bmp"}, dir.path());
        EXPECT_EQ(run.exitStatus, 1) << c.name;
        EXPECT_EQ(run.out, "") << c.name;
        const std::string said = *c.said == '\0' ? "" : std::string("morvalin: pic.bmp") + c.said + LineEnd() +
                                                            "morvalin: pic.bmp not deleted: it is cut short" + LineEnd();
        EXPECT_EQ(run.err, said) << c.name;
        EXPECT_EQ(FileExists(dir / "pic.bmp"), *c.said != '\0') << c.name;
        EXPECT_TRUE(FileExists(dir / "pic.png")) << c.name;
        RemoveFile(dir / "pic.png");
    }
}

// Every failure keeps its Japanese line on standard output and adds one
// English line on standard error: the file, the reason (the system's words
// where it gave them) and the code, so that in a loop over a folder each
// failure can be told apart.
TEST(CommandLine, EveryFailureSaysWhichFileAndWhy) {
    TempDir dir;
    WriteFile(dir / "notes.bmp", {'h', 'e', 'l', 'l', 'o'});
    ASSERT_TRUE(MakeDirectory(dir / "folder.bmp"));
    BmpSpec bitmap = Picture(8, 4, 3, false, 6);
    WriteFile(dir / "ok.bmp", BuildBmp(bitmap));
    BmpSpec above = bitmap;
    above.compression = 1;
    above.codes = {0, 2, 0, 9, 2, 7, 0, 1};  // a delta nine rows up, then a run
    WriteFile(dir / "above.bmp", BuildBmp(above));
    std::vector<uint8_t> jpeg = WithU16(BuildBmp(Picture(24, 2, 2, false, 5)), kOffBitCount, 24);
    PutU32(&jpeg, kOffCompression, 4);
    WriteFile(dir / "photo.bmp", jpeg);
    BmpSpec empty;
    empty.width = 0;
    WriteFile(dir / "empty.bmp", BuildBmp(empty));
    struct Case {
        std::vector<std::string> args;
        ProgramText out;
        std::string err;
    };
    const std::string end = LineEnd();
    const Case cases[] = {
        {{"notes.bmp"}, ReadError(2), "morvalin: notes.bmp: not a bitmap (read error 2)" + end},
        {{"missing.bmp"}, ReadError(1) + NotFound("missing.bmp"),
         "morvalin: missing.bmp: No such file or directory (read error 1)" + end},
        {{"above.bmp"}, ReadError(4), "morvalin: above.bmp: run-length codes go above the top row (read error 4)" + end},
        {{"photo.bmp"}, ReadError(4), "morvalin: photo.bmp: an embedded JPEG is not read (read error 4)" + end},
        {{"ok.bmp", "nowhere/out.png"}, WriteError(2),
         "morvalin: nowhere/out.png: No such file or directory (write error 2)" + end},
        {{"empty.bmp"}, WriteError(7), "morvalin: empty.png: the picture has no pixels (write error 7)" + end},
    };
    for (const Case& c : cases) {
        const RunResult run = RunMorvalin(c.args, dir.path());
        EXPECT_EQ(run.exitStatus, 0) << c.args[0];
        EXPECT_EQ(run.out, c.out) << c.args[0];
        EXPECT_EQ(run.err, c.err) << c.args[0];
    }
    // A directory is no file to read: the system's reason differs between
    // systems, the code does not.
    const RunResult folder = RunMorvalin({"folder.bmp"}, dir.path());
    EXPECT_EQ(folder.err.rfind("morvalin: folder.bmp: ", 0), 0u) << folder.err;
    EXPECT_NE(folder.err.find(" (read error 1)"), std::string::npos) << folder.err;
}

// "-" as the output is standard output, written byte for byte (no line-end
// translation on Windows): the PNG a file would get.
TEST(CommandLine, ADashOutputIsStandardOutputByteForByte) {
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 31, 17, false, 11)));
    ASSERT_EQ(RunMorvalin({"pic.bmp", "file.png"}, dir.path()).exitStatus, 1);
    const std::vector<uint8_t> png = ReadFile(dir / "file.png");
    const RunResult run = RunMorvalin({"pic.bmp", "-"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_TRUE(std::string(run.out) == std::string(png.begin(), png.end())) << run.out.size() << " bytes";
    EXPECT_FALSE(FileExists(dir / "-"));
}
