// Names and files as Windows has them: any character a name may hold, names
// longer than 260 characters, devices, and the code page 932 not-found line.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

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

// What code page 932 lacks is "?", never a look-alike: best-fit mapping
// would show "missing-e.bmp" for "missing-é.bmp", another file's name.
TEST(WindowsFiles, TheNotFoundLineNeverShowsALookAlike) {
    TempDir dir;
    RunResult run = RunMorvalin({"missing-\xc3\xa9\xc3\xa0\xc3\xb1.bmp"}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, ReadError(1) + NotFound("missing-???.bmp"));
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

namespace {

// True once a temporary file of the program stands in `dir`.
bool TemporaryAppears(const TempDir& dir) {
    for (int poll = 0; poll < 20000; ++poll) {
        for (const std::string& name : dir.List())
            if (name.rfind(".morvalin-", 0) == 0) return true;
        Sleep(1);
    }
    return false;
}

}  // namespace

// A process ended from outside (Task Manager, a closed console, TerminateProcess)
// leaves neither a temporary file nor a partial PNG: the temporary is deleted
// when its last handle goes, whoever closes it.
TEST(WindowsFiles, EndingTheProcessDuringTheWriteLeavesOnlyTheSource) {
    TempDir dir;
    WriteFile(dir / "noise.bmp", BuildBmp(Picture(24, 2000, 1500, false, 77)));
    const int pid = StartMorvalin({"noise.bmp"}, dir.path());
    ASSERT_NE(pid, -1);
    const bool writing = TemporaryAppears(dir);
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    const bool ended = writing && process != nullptr && TerminateProcess(process, 77);
    if (process != nullptr) CloseHandle(process);
    RunResult run = WaitFor(pid);
    if (!ended || run.exitStatus != 77) GTEST_SKIP() << "the conversion ended before it could be stopped";
    // The system closes the handles of an ended process a moment later.
    for (int poll = 0; poll < 5000 && dir.List().size() > 1; ++poll) Sleep(1);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"noise.bmp"});
}

// Windows refuses to write a read-only file, and the program reports that as
// a write error without touching it. Wine running as root writes such files
// anyway: the test then has nothing to show.
TEST(WindowsFiles, AReadOnlyOutputIsAWriteError) {
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 3, 2, false, 34)));
    WriteFile(dir / "pic.png", {'o', 'l', 'd'});
    const std::wstring output = Utf8Path(dir / "pic.png").wstring();
    ASSERT_TRUE(SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_READONLY));
    HANDLE probe = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
    const bool systemRefuses = probe == INVALID_HANDLE_VALUE;
    if (!systemRefuses) CloseHandle(probe);
    RunResult run = RunMorvalin({"pic.bmp"}, dir.path());
    SetFileAttributesW(output.c_str(), FILE_ATTRIBUTE_NORMAL);
    if (!systemRefuses) GTEST_SKIP() << "this system lets read-only files be written";
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, WriteError(2));
    EXPECT_EQ(ReadFile(dir / "pic.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"pic.bmp", "pic.png"}));
}

// An output another program holds open, letting it be written but not
// deleted, cannot be replaced: the finished PNG is copied into it, as a
// plain write would give it.
TEST(WindowsFiles, AnOutputHeldOpenIsWrittenInPlace) {
    TempDir dir;
    const BmpSpec bitmap = Picture(24, 40, 30, false, 12);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    WriteFile(dir / "out.png", {'o', 'l', 'd'});
    HANDLE held = CreateFileW(Utf8Path(dir / "out.png").wstring().c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const RunResult run = RunMorvalin({"pic.bmp", "out.png"}, dir.path());
    // The file held open is the one that now holds the PNG.
    char start[4] = {};
    DWORD got = 0;
    EXPECT_TRUE(ReadFile(held, start, sizeof start, &got, nullptr) && got == 4 && start[1] == 'P' && start[2] == 'N');
    CloseHandle(held);
    EXPECT_EQ(run.exitStatus, 1) << run.out;
    ExpectSamePicture(bitmap, dir / "out.png", "held open");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.png", "pic.bmp"}));
}
