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

// A 3000 x 2000 true-colour picture in dir/pic.bmp, and its PNG written on
// one thread in dir/one.png, the bytes every other run must give.
void WritePictureAndOneThreadsPng(const TempDir& dir, uint32_t seed) {
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 3000, 2000, false, seed)));
    const RunResult alone = RunShell("MORVALIN_THREADS=1 \"$MORVALIN\" pic.bmp one.png; echo $?", dir.path());
    ASSERT_EQ(alone.out, "1\n");
}

// Threads that cannot all have their memory under the limit: as many run
// as fit, none of the work falls back to libpng (the tests make that a
// write error), and the bytes are those of one thread.
TEST(Memory, AsManyThreadsAsFitUnderAnAddressSpaceLimit) {
#ifdef MORVALIN_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
#endif
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WritePictureAndOneThreadsPng(dir, 24));
    for (const char* threads : {"2", "4", "8", "16", "64"})
        for (const char* kib : {"10240", "16384", "24576"}) {
            const std::string label = std::string(threads) + " threads under " + kib + " KiB";
            const RunResult run = RunShell(std::string("ulimit -v ") + kib + "; MORVALIN_THREADS=" + threads +
                                               " \"$MORVALIN\" pic.bmp out.png; echo $?; cmp one.png out.png",
                                           dir.path());
            EXPECT_EQ(run.out, "1\n") << label << ": " << run.err;
        }
}

// The memory cgroup of the tests' own process, where one can be made here
// (as root, v1 or v2 with the memory controller): its folder, or "" to skip.
std::string MemoryGroupForTests(const TempDir& dir) {
    const RunResult found = RunShell(
        "v1=$(sed -n 's/^[0-9]*:[^:]*memory[^:]*://p' /proc/self/cgroup); "
        "v2=$(sed -n 's/^0:://p' /proc/self/cgroup); "
        "if [ -n \"$v1\" ] && [ -d /sys/fs/cgroup/memory ]; then base=/sys/fs/cgroup/memory; own=$v1; "
        "  [ -d \"$base$own\" ] || own=; "
        "  g=\"$base$own/morvalin-test-$$\"; mkdir \"$g\" 2>/dev/null || exit 0; "
        "elif [ -n \"$v2\" ] && [ -f /sys/fs/cgroup/cgroup.controllers ]; then base=/sys/fs/cgroup; own=$v2; "
        "  [ -d \"$base$own\" ] || own=; "
        "  echo +memory > \"$base$own/cgroup.subtree_control\" 2>/dev/null; "
        "  g=\"$base$own/morvalin-test-$$\"; mkdir \"$g\" 2>/dev/null || exit 0; "
        "  [ -f \"$g/memory.max\" ] || { rmdir \"$g\"; exit 0; }; "
        "else exit 0; fi; echo \"$g\"",
        dir.path());
    std::string group = found.out;
    while (!group.empty() && group.back() == '\n') group.pop_back();
    return group;
}

// Under a control group's memory limit going past it is a kill, not a
// refusal: the program starts no more threads than fit in what the group
// leaves, and converts with the bytes of one thread.
TEST(Memory, ThreadsFitTheMemoryOfTheControlGroup) {
#ifdef MORVALIN_SANITIZED
    GTEST_SKIP() << "a sanitizer's own memory fills the group";
#endif
#ifdef MORVALIN_PLAIN_POSIX
    GTEST_SKIP() << "control groups are Linux's; the plain POSIX platform knows none";
#endif
    TempDir dir;
    const std::string group = MemoryGroupForTests(dir);
    if (group.empty()) GTEST_SKIP() << "no memory cgroup can be made here (it takes root and a memory controller)";
    ASSERT_NO_FATAL_FAILURE(WritePictureAndOneThreadsPng(dir, 25));
    for (const char* mib : {"7", "10", "16"}) {
        const RunResult run = RunShell(
            "g='" + group + "'; limit=$((" + mib + " * 1024 * 1024)); "
            "if [ -f \"$g/memory.max\" ]; then f=memory.max; else f=memory.limit_in_bytes; fi; "
            "echo $limit > \"$g/$f\" || { echo 'the limit was not set'; exit; }; "
            "sh -c 'echo $$ > \"$1/cgroup.procs\" && exec \"$MORVALIN\" pic.bmp out.png' sh \"$g\"; echo $?; "
            "cmp one.png out.png",
            dir.path());
        EXPECT_EQ(run.out, "1\n") << mib << " MiB: " << run.err;
    }
    RunShell("rmdir '" + group + "'", dir.path());
}

}  // namespace

// A colour count far beyond what an index reaches (2^31 - 1 for an 8-bit
// picture of one pixel) takes no more memory than a plain count: only the
// 256 entries an index can reach are read, from a file or from a pipe, and
// the 64 MB that follow the header are not taken for colours.
TEST(Memory, AColourCountBeyondTheIndicesTakesNoMemory) {
#ifdef MORVALIN_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than the limit";
#endif
    BmpSpec bitmap;
    bitmap.bitCount = 8;
    bitmap.palette.assign(256, 0x00FF8000);
    bitmap.pixels = {0};
    std::vector<uint8_t> file = BuildBmp(bitmap);
    PutU32(&file, kOffColourCount, 0x7FFFFFFF);
    file.resize(file.size() + (64u << 20), 0x11);
    TempDir dir;
    WriteFile(dir / "pic.bmp", file);
    for (const char* source : {"pic.bmp", "/dev/stdin < pic.bmp"}) {
        const RunResult run =
            RunShell(std::string("ulimit -v 16384; \"$MORVALIN\" ") + source + " out.png; echo $?", dir.path());
        EXPECT_EQ(run.out, "1\n") << source << run.err;
        ExpectSamePicture(bitmap, dir / "out.png", source);
    }
}
