// How many threads the program starts to compress a picture: as many as the
// processors it may run on (up to 16), none when it has one, when the picture
// is small or when the zlib it runs with is not the one whose output the
// threads reproduce. Counted with strace; the PNG is the same every time.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "bmp_builder.h"
#include "run_tool.h"

namespace {

// A photo-like true-colour bitmap of width x height.
std::vector<uint8_t> Photo(int32_t width, int32_t height) {
    BmpSpec bitmap;
    bitmap.bitCount = 24;
    bitmap.width = width;
    bitmap.height = height;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            bitmap.pixels.push_back(uint32_t((x + y) * 7 % 256) << 16 | uint32_t(x * y % 253) << 8 | uint32_t(y % 256));
    return BuildBmp(bitmap);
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
    EXPECT_EQ(all.threadsStarted, (processors < 16 ? processors : 16) - 1) << processors << " processors";
    EXPECT_TRUE(all.png == one.png);

    const Traced two = Trace(dir, "taskset -c 0,1 \"$MORVALIN\" pic.bmp");
    EXPECT_EQ(two.threadsStarted, 1);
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
    const Traced other = Trace(dir, "env LD_PRELOAD=" MORVALIN_ZLIB_VERSION_SHIM " \"$MORVALIN\" pic.bmp");
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_EQ(other.threadsStarted, 0) << "a zlib reporting another version compresses alone";
    const Traced own = Trace(dir, "\"$MORVALIN\" pic.bmp");
    EXPECT_GT(own.threadsStarted, 0);
    EXPECT_TRUE(other.png == own.png);
}
