// How many threads the program starts to compress a picture: one fewer than
// the processors it may run on (up to 16), as the calling thread works too,
// and one that checks the stream; none when it has one processor, when the
// picture is small or when the zlib it runs with is not a release whose
// output the threads reproduce. Counted with strace; the PNG is the same
// every time.
// POSIX only: taskset, strace and LD_PRELOAD.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bmp_builder.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

// A photo-like true-colour bitmap of width x height: smooth waves and a
// little noise, on which zlib's searches are long, so that the threads pay.
std::vector<uint8_t> Photo(int32_t width, int32_t height) {
    BmpSpec bitmap;
    bitmap.bitCount = 24;
    bitmap.width = width;
    bitmap.height = height;
    std::mt19937 random(7);
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            const double base = 96 + 60 * std::sin(x / 37.0) * std::cos(y / 23.0) + 40 * std::sin((x + y) / 91.0);
            const double noise = random() % 4;
            const auto channel = [&](double v) { return uint32_t(std::min(255.0, std::max(0.0, v + noise))); };
            bitmap.pixels.push_back(channel(base + 20) << 16 | channel(base * 0.8 + x / 12.0) << 8 |
                                    channel(base * 0.6));
        }
    return BuildBmp(bitmap);
}

// A bitmap of `bitCount` bits that zlib compresses so easily that the
// threads would cost more than they save: one colour (written as a palette
// of one), or a smooth gradient in true colour.
std::vector<uint8_t> Easy(int bitCount, int32_t width, int32_t height) {
    BmpSpec bitmap;
    bitmap.bitCount = 24;
    bitmap.width = width;
    bitmap.height = height;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            bitmap.pixels.push_back(bitCount == 8 ? 0x305aa0u
                                                  : uint32_t(x * 4096 / width % 256) << 16 |
                                                        uint32_t(y * 4096 / height % 256) << 8 | uint32_t(x + y) % 256);
    return BuildBmp(bitmap);
}

// A bitmap whose IDAT stream (a filter byte, then the row) is zeros except
// for a string at 32768 repeated at 65274, where zlib's window slides and
// wipes its chain's head, a byte at 120000 that sets the phase of the run of
// zeros across the first segment boundary, so that the parses on both sides
// of it never meet, and noise from 140000 on. 8 bits: rows of 257 bytes; 24
// bits: rows of 1285, noise of many colours so that it stays true colour.
BmpSpec RunWithAFarHead(int bitCount) {
    BmpSpec bitmap;
    bitmap.bitCount = bitCount;
    bitmap.width = bitCount == 8 ? 256 : 428;
    bitmap.height = bitCount == 8 ? 1167 : 240;
    const size_t rowLength = 1 + size_t(bitmap.width) * (bitCount == 8 ? 1 : 3);
    std::vector<uint8_t> stream(rowLength * size_t(bitmap.height), 0);
    const uint8_t planted[][8] = {{5, 6, 1, 2, 3, 7, 8}, {1, 2, 3}, {4}};
    const size_t at[] = {32766, 65274, 120000};
    for (int n = 0; n < 3; ++n)
        for (size_t k = 0; planted[n][k] != 0; ++k) stream[at[n] + k] = planted[n][k];
    std::mt19937 random(7);
    for (size_t i = 140000; i < stream.size(); ++i) stream[i] = uint8_t(random() % (bitCount == 8 ? 5 : 16));
    for (uint32_t i = 0; i < 256; ++i) bitmap.palette.push_back(i * 0x010101u);
    for (size_t row = 0; row < size_t(bitmap.height); ++row) {
        const uint8_t* bytes = &stream[row * rowLength + 1];
        for (size_t x = 0; x < size_t(bitmap.width); ++x)
            bitmap.pixels.push_back(bitCount == 8 ? bytes[x]
                                                  : uint32_t(bytes[3 * x]) << 16 | uint32_t(bytes[3 * x + 1]) << 8 |
                                                        bytes[3 * x + 2]);
    }
    return bitmap;
}

struct Traced {
    int exitStatus = -1;
    int threadsStarted = -1;
    std::vector<uint8_t> png;
};

// Runs `command` (which converts pic.bmp) under strace and counts the
// threads the program started.
Traced Trace(const TempDir& dir, const std::string& command) {
    Traced traced;
    RemoveFile(dir / "pic.png");
    // A sanitizer's leak check starts a thread of its own at the end.
    const RunResult run = RunShell("ASAN_OPTIONS=$ASAN_OPTIONS:detect_leaks=0:verify_asan_link_order=0 "
                                   "strace -f -qq -e trace=clone,clone3 -o trace.txt " + command +
                                       " >/dev/null; echo $?; grep -c 'clone' trace.txt",
                                   dir.path());
    if (std::sscanf(run.out.c_str(), "%d %d", &traced.exitStatus, &traced.threadsStarted) != 2) return traced;
    traced.png = ReadFile(dir / "pic.png");
    return traced;
}

int Processors(const TempDir& dir) {
    const RunResult run = RunShell("nproc", dir.path());
    return std::atoi(run.out.c_str());
}

}  // namespace

TEST(Threads, FollowTheProcessorsTheProcessMayUse) {
#ifdef MORVALIN_PLAIN_POSIX
    GTEST_SKIP() << "plain POSIX has no affinity to follow: every processor online is used";
#endif
    TempDir dir;
    if (RunShell("strace -o /dev/null true", dir.path()).exitStatus != 0) GTEST_SKIP() << "strace cannot trace here";
    WriteFile(dir / "pic.bmp", Photo(600, 400));

    const Traced one = Trace(dir, "taskset -c 0 \"$MORVALIN\" pic.bmp");
    EXPECT_EQ(one.exitStatus, 1);
    EXPECT_EQ(one.threadsStarted, 0) << "one processor: libpng compresses alone";

    const int processors = Processors(dir);
    if (processors < 2) GTEST_SKIP() << "this machine lets the process use one processor only";
    const Traced all = Trace(dir, "\"$MORVALIN\" pic.bmp");
    EXPECT_EQ(all.exitStatus, 1);
    // The workers beside the calling thread (no more than the processors
    // allow, fewer where more would not pay), the check, and with more than
    // one worker the threads that make the rows and code the blocks (a
    // second coding one only where a processor is left for it); the probe of
    // zlib starts none.
    EXPECT_LE(all.threadsStarted, processors - 1 + 3) << processors << " processors";
    if (processors >= 4) {
        EXPECT_GT(all.threadsStarted, 3) << processors << " processors";
    }
    // However many processors there are, no more parsing threads than the
    // picture has segments: 600 x 400 true colour is 720,400 bytes of rows,
    // 11 segments of 64 KiB; on more than 11 processors the cap shows.
    EXPECT_LE(all.threadsStarted, 10 + 4) << processors << " processors";
    EXPECT_TRUE(all.png == one.png);

    const Traced two = Trace(dir, "taskset -c 0,1 \"$MORVALIN\" pic.bmp");
    EXPECT_EQ(two.threadsStarted, 2);
    EXPECT_TRUE(two.png == one.png);
}

TEST(Threads, NoneForSmallPicturesOrAnotherZlib) {
    TempDir dir;
    if (RunShell("strace -o /dev/null true", dir.path()).exitStatus != 0) GTEST_SKIP() << "strace cannot trace here";
    if (Processors(dir) < 2) GTEST_SKIP() << "this machine lets the process use one processor only";

    // 16384 bytes of image data or less: libpng gives zlib a smaller window.
    WriteFile(dir / "pic.bmp", Photo(90, 60));
    const Traced small = Trace(dir, "\"$MORVALIN\" pic.bmp");
    EXPECT_EQ(small.exitStatus, 1);
    EXPECT_EQ(small.threadsStarted, 0);

    WriteFile(dir / "pic.bmp", Photo(600, 400));
    // A version with a suffix (zlib-ng's compatible build) is not a release
    // compared: libpng alone. A release on the list (this zlib writes its
    // bytes) is probed, and used.
    const Traced other = Trace(dir, "env LD_PRELOAD=" MORVALIN_ZLIB_VERSION_SHIM " \"$MORVALIN\" pic.bmp");
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_EQ(other.threadsStarted, 0) << "a zlib reporting another version compresses alone";
    const Traced listed = Trace(dir, "env MORVALIN_SHIM_ZLIB_VERSION=1.3 LD_PRELOAD=" MORVALIN_ZLIB_VERSION_SHIM
                                     " \"$MORVALIN\" pic.bmp");
    EXPECT_GT(listed.threadsStarted, 0) << "a release on the list compresses on every processor";
    const Traced own = Trace(dir, "\"$MORVALIN\" pic.bmp");
    EXPECT_GT(own.threadsStarted, 0);
    EXPECT_TRUE(other.png == own.png);
    EXPECT_TRUE(listed.png == own.png);

    // A zlib patched under a plain version string writes other bytes: the
    // probe (on the first thread to start) finds it before the threads write
    // anything, and libpng compresses alone, as on one processor with that
    // zlib. Had the threads written, the bytes would be the unpatched
    // zlib's; had their stream been thrown away, this build would fail.
    const std::string patched = "env LD_PRELOAD=" MORVALIN_ZLIB_PATCH_SHIM " ";
    const Traced patchedAll = Trace(dir, patched + "\"$MORVALIN\" pic.bmp");
    const Traced patchedOne = Trace(dir, "taskset -c 0 " + patched + "\"$MORVALIN\" pic.bmp");
    EXPECT_EQ(patchedAll.exitStatus, 1);
    EXPECT_TRUE(patchedAll.png == patchedOne.png) << "a patched zlib compresses alone";
    EXPECT_FALSE(patchedAll.png == own.png) << "the patched zlib writes the same bytes: nothing was tested";

    // An output written directly cannot take back a stream found wrong.
    const Traced direct = Trace(dir, "\"$MORVALIN\" pic.bmp /dev/stdout");
    EXPECT_EQ(direct.exitStatus, 1);
    EXPECT_EQ(direct.threadsStarted, 0) << "a device as output: libpng compresses alone";
}

// Where zlib alone is faster (one colour, gradients, small pictures), no
// thread starts; MORVALIN_THREADS asks for a number of threads, which then
// run whatever the picture. The bytes are the same every time.
TEST(Threads, OnlyWhereTheyPayUnlessAskedFor) {
    TempDir dir;
    if (RunShell("strace -o /dev/null true", dir.path()).exitStatus != 0) GTEST_SKIP() << "strace cannot trace here";
    if (Processors(dir) < 2) GTEST_SKIP() << "this machine lets the process use one processor only";
    const struct {
        const char* name;
        std::vector<uint8_t> bitmap;
        bool threads;
    } cases[] = {
        {"one colour", Easy(8, 2000, 1000), false},
        {"a gradient", Easy(24, 1000, 1000), false},
        {"a small photo", Photo(300, 200), false},
        {"a photo", Photo(600, 400), true},
    };
    for (const auto& picture : cases) {
        WriteFile(dir / "pic.bmp", picture.bitmap);
        const Traced one = Trace(dir, "taskset -c 0 \"$MORVALIN\" pic.bmp");
        const Traced all = Trace(dir, "\"$MORVALIN\" pic.bmp");
        const Traced asked = Trace(dir, "env MORVALIN_THREADS=2 \"$MORVALIN\" pic.bmp");
        const Traced none = Trace(dir, "env MORVALIN_THREADS=1 \"$MORVALIN\" pic.bmp");
        EXPECT_EQ(all.exitStatus, 1) << picture.name;
        EXPECT_EQ(all.threadsStarted > 0, picture.threads) << picture.name;
        // One worker and the check.
        EXPECT_EQ(asked.threadsStarted, 2) << picture.name;
        EXPECT_EQ(none.threadsStarted, 0) << picture.name;
        EXPECT_TRUE(all.png == one.png && asked.png == one.png && none.png == one.png) << picture.name;
    }
}

// A stream the check finds wrong is never kept: the file is written again
// by libpng alone and the conversion succeeds, unless fallbacks are to fail.
TEST(Threads, AStreamFoundWrongIsWrittenAgainByLibpng) {
    TempDir dir;
    if (RunShell("strace -o /dev/null true", dir.path()).exitStatus != 0) GTEST_SKIP() << "strace cannot trace here";
    if (Processors(dir) < 2) GTEST_SKIP() << "this machine lets the process use one processor only";
    WriteFile(dir / "pic.bmp", Photo(600, 400));
    const Traced one = Trace(dir, "taskset -c 0 \"$MORVALIN\" pic.bmp");
    ASSERT_EQ(one.exitStatus, 1);

    const std::string faulty = "env LD_PRELOAD=" MORVALIN_INFLATE_FAULT_SHIM " ";
    const Traced user = Trace(dir, faulty + "\"$MORVALIN_AS_SHIPPED\" pic.bmp");
    EXPECT_EQ(user.exitStatus, 1);
    EXPECT_GT(user.threadsStarted, 0) << "the threads compressed first";
    EXPECT_TRUE(user.png == one.png);

    const Traced strict = Trace(dir, faulty + "\"$MORVALIN\" pic.bmp");
    EXPECT_NE(strict.exitStatus, 1) << "tests see the fallback";
    EXPECT_FALSE(FileExists(dir / "pic.png"));
}

// A stack limit of a few pages, as some services run with, neither crashes
// the threads (which take stacks of their own size) nor the calling thread.
TEST(Threads, ASmallStackLimitChangesNothing) {
#ifdef MORVALIN_SANITIZED
    GTEST_SKIP() << "a sanitized build needs more stack than the limit";
#endif
    TempDir dir;
    if (Processors(dir) < 2) GTEST_SKIP() << "this machine lets the process use one processor only";
    WriteFile(dir / "pic.bmp", Photo(600, 400));
    const RunResult one = RunShell("taskset -c 0 \"$MORVALIN\" pic.bmp one.png", dir.path());
    ASSERT_EQ(one.exitStatus, 1);
    const RunResult runs = RunShell("for i in 1 2 3 4 5 6 7 8 9 10; do prlimit --stack=24576 \"$MORVALIN\" pic.bmp; "
                                    "echo $?; cmp -s pic.png one.png || echo differs; done",
                                    dir.path());
    EXPECT_EQ(runs.out, "1\n1\n1\n1\n1\n1\n1\n1\n1\n1\n");
    // Nor does a copy in place (an output with another name).
    const RunResult linked = RunShell("ln pic.png alias.png && prlimit --stack=24576 \"$MORVALIN\" pic.bmp; echo $?; "
                                      "cmp -s alias.png one.png || echo differs",
                                      dir.path());
    EXPECT_EQ(linked.out, "1\n");
}

// Under an address-space limit the threads' memory may run out where libpng
// alone would have enough: fewer threads run, or none and the picture goes
// to zlib or libpng alone. Whatever
// the limit, a conversion one processor manages is managed on all of them,
// with the same bytes.
TEST(Threads, WhereMemoryRunsOutLibpngWritesAlone) {
#ifdef MORVALIN_SANITIZED
    GTEST_SKIP() << "a sanitizer reserves more address space than the limits";
#endif
    TempDir dir;
    if (Processors(dir) < 2) GTEST_SKIP() << "this machine lets the process use one processor only";
    WriteFile(dir / "pic.bmp", Photo(1200, 800));
    const RunResult runs = RunShell(
        "for kib in $(seq 9000 2000 45000); do "
        "  one=$(ulimit -v $kib; taskset -c 0 \"$MORVALIN\" pic.bmp one.png >/dev/null 2>&1; echo $?); "
        "  all=$(ulimit -v $kib; \"$MORVALIN_AS_SHIPPED\" pic.bmp all.png >/dev/null 2>&1; echo $?); "
        "  if [ $one = 1 ] && { [ $all != 1 ] || ! cmp -s one.png all.png; }; then echo \"$kib KiB: $all\"; fi; "
        "  rm -f one.png all.png; "
        "done",
        dir.path());
    EXPECT_EQ(runs.out, "") << "limits where one processor converts and all do not";
}

// Pictures built so that the threads' parses must be joined past a segment
// boundary after a window slide changed a search: the PNG written on every
// processor decodes to the bitmap and is the one processor's file.
TEST(Threads, PicturesBuiltAgainstTheJoinAreLibpngsOwn) {
    TempDir dir;
    if (Processors(dir) < 2) GTEST_SKIP() << "this machine lets the process use one processor only";
    for (int bitCount : {8, 24}) {
        const BmpSpec bitmap = RunWithAFarHead(bitCount);
        WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
        // Threads asked for by number: small and easy as these are, zlib
        // alone would write them otherwise.
        const RunResult all = RunShell("MORVALIN_THREADS=4 \"$MORVALIN\" pic.bmp all.png", dir.path());
        const RunResult one = RunShell("taskset -c 0 \"$MORVALIN\" pic.bmp one.png", dir.path());
        ASSERT_EQ(all.exitStatus, 1) << bitCount << all.out;
        ASSERT_EQ(one.exitStatus, 1) << bitCount << one.out;
        EXPECT_TRUE(ReadFile(dir / "all.png") == ReadFile(dir / "one.png")) << bitCount << " bits";
        const PngImage png = ReadPng(dir / "all.png");
        EXPECT_TRUE(png.ok) << bitCount << " bits";
        if (!png.ok) continue;
        EXPECT_EQ(png.colorType, bitCount == 8 ? 3 : 2);
        bool same = true;
        for (uint32_t y = 0; y < png.height && same; ++y)
            for (uint32_t x = 0; x < png.width && same; ++x)
                same = PngColourAt(png, x, y) == (bitCount == 8 ? bitmap.pixels[y * png.width + x] * 0x010101u
                                                                : bitmap.pixels[y * png.width + x]);
        EXPECT_TRUE(same) << bitCount << " bits";
    }
}
