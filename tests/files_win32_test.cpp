// Names and files as Windows has them: any character a name may hold, names
// longer than 260 characters, devices, and the code page 932 not-found line.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "expected_text.h"
#include "picture_check.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

namespace fs = std::filesystem;

// Paths from UTF-8, as the program takes them.
fs::path Utf8Path(const std::string& name) { return fs::u8path(name); }

void WriteUtf8Named(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(Utf8Path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(WindowsFiles, AnyNameWindowsAcceptsIsConverted) {
    TempDir dir;
    const BmpSpec bitmap = Picture(24, 3, 2, false, 31);
    // Latin, Japanese, Greek and a euro sign: the last two are not in code page 932.
    for (const std::string stem : {"\xc3\xa9\xe6\x97\xa5\xe6\x9c\xac \xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab",
                                   "\xce\xa9mega\xe2\x82\xac"}) {
        WriteUtf8Named(dir / (stem + ".bmp"), BuildBmp(bitmap));
        RunResult run = RunMorvalin({"/d", stem + ".bmp"}, dir.path());
        EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
        EXPECT_FALSE(fs::exists(Utf8Path(dir / (stem + ".bmp"))));
        EXPECT_TRUE(fs::exists(Utf8Path(dir / (stem + ".png"))));
    }
}

TEST(WindowsFiles, TheNotFoundLineShowsTheNameInCodePage932) {
    TempDir dir;
    // "ない€.bmp": the kana are in code page 932, the euro sign is not.
    RunResult run = RunMorvalin({"\xe3\x81\xaa\xe3\x81\x84\xe2\x82\xac.bmp"}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, ReadError(1) + NotFound("\x82\xc8\x82\xa2?.bmp"));
}

TEST(WindowsFiles, NamesLongerThan260CharactersWork) {
    TempDir dir;
    std::string deep = dir.path();
    while (deep.size() < 300) {
        deep += "/" + std::string(40, 'd');
        ASSERT_TRUE(MakeDirectory(deep)) << deep.size();
    }
    const BmpSpec bitmap = Picture(8, 4, 3, false, 32);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    RunResult run = RunMorvalin({dir / "pic.bmp", deep + "/pic.png"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_TRUE(FileExists(deep + "/pic.png"));
}

TEST(WindowsFiles, DevicesAreWrittenDirectly) {
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 3, 2, false, 33)));
    RunResult run = RunMorvalin({"pic.bmp", "NUL"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    EXPECT_EQ(dir.List(), std::vector<std::string>{"pic.bmp"});
}
