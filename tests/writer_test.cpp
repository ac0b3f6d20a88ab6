#include <gtest/gtest.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "image.h"
#include "png_read.h"
#include "png_writer.h"
#include "run_tool.h"

namespace {

ImageData Pal8(int32_t width, int32_t height, int32_t paletteCount) {
    ImageData image;
    EXPECT_EQ(InitImage(&image, IMAGE_PAL8, width, height, paletteCount), 1);
    return image;
}

ImageData Rgb(int32_t width, int32_t height) {
    ImageData image;
    EXPECT_EQ(InitImage(&image, IMAGE_RGB, width, height, 0), 1);
    return image;
}

int16_t SaveCode(const std::string& path, const ImageData& image) {
    int16_t code = 0;
    return SavePng(path.c_str(), &image, &code) ? 0 : code;
}

const std::vector<std::string> kPlainChunks = {"IHDR", "IDAT", "IEND"};

}  // namespace

TEST(SavePng, TrueColourPixelIsWrittenRedGreenBlue) {
    TempDir dir;
    ImageData image = Rgb(1, 1);
    const uint8_t quad[4] = {0x10, 0x20, 0x30, 0x77};
    std::memcpy(GetImageBits(&image), quad, 4);
    ASSERT_EQ(SaveCode(dir / "o.png", image), 0);
    PngImage png = ReadPng(dir / "o.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_RGB);
    EXPECT_EQ(png.bitDepth, 8);
    EXPECT_EQ(png.pixels, (std::vector<uint8_t>{0x30, 0x20, 0x10}));
    EXPECT_EQ(png.chunkTypes, kPlainChunks);
}

TEST(SavePng, PaletteAlwaysHas256EntriesAndUnusedOnesAreBlack) {
    TempDir dir;
    ImageData image = Pal8(2, 1, 2);
    const uint8_t quads[8] = {1, 2, 3, 0, 4, 5, 6, 0};
    std::memcpy(GetImagePalette(&image), quads, 8);
    GetImageBits(&image)[1] = 1;
    ASSERT_EQ(SaveCode(dir / "o.png", image), 0);
    PngImage png = ReadPng(dir / "o.png");
    ASSERT_TRUE(png.ok);
    EXPECT_EQ(png.colorType, PNG_COLOR_TYPE_PALETTE);
    ASSERT_EQ(png.plte.size(), 768u);
    std::vector<uint8_t> expected(768, 0);
    expected[0] = 3, expected[1] = 2, expected[2] = 1, expected[3] = 6, expected[4] = 5, expected[5] = 4;
    EXPECT_EQ(png.plte, expected);
    EXPECT_EQ(png.pixels, (std::vector<uint8_t>{0, 1}));
    EXPECT_EQ(png.chunkTypes, (std::vector<std::string>{"IHDR", "PLTE", "IDAT", "IEND"}));
}

TEST(SavePng, OversizedPaletteIsClampedToTheTable) {
    TempDir dir;
    ImageData image = Pal8(1, 1, 300);
    for (int i = 0; i < 300; ++i) GetImagePalette(&image)[i * 4] = static_cast<uint8_t>(i);
    ASSERT_EQ(SaveCode(dir / "o.png", image), 0);
    PngImage png = ReadPng(dir / "o.png");
    ASSERT_EQ(png.plte.size(), 768u);
    EXPECT_EQ(png.plte[3 * 255 + 2], 255);
}

TEST(SavePng, ErrorCodesAndWhatTheyLeaveBehind) {
    TempDir dir;
    ImageData empty = Rgb(0, 5);
    EXPECT_EQ(SaveCode(dir / "o.png", empty), 7);
    ImageData flat = Rgb(5, 0);
    EXPECT_EQ(SaveCode(dir / "o.png", flat), 7);
    EXPECT_EQ(SavePng(nullptr, &flat, nullptr), 0);
    int16_t code = 0;
    EXPECT_EQ(SavePng((dir / "o.png").c_str(), nullptr, &code), 0);
    EXPECT_EQ(code, 1);

    ImageData rgb = Rgb(2, 2);
    EXPECT_EQ(SaveCode(dir / "missing/o.png", rgb), 2);
    ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
    EXPECT_EQ(SaveCode(dir / "sub", rgb), 2);  // a directory cannot be written as a file
    EXPECT_EQ(SaveCode("", rgb), 2);

    ImageData unknown = Rgb(2, 2);
    unknown.type = 3;
    EXPECT_EQ(SaveCode(dir / "o.png", unknown), 5);

    ImageData pal16;
    ASSERT_EQ(InitImage(&pal16, IMAGE_PAL16, 2, 2, 4), 1);
    EXPECT_EQ(SaveCode(dir / "o.png", pal16), 999);

    // No failure leaves a file, partial or temporary.
    EXPECT_EQ(dir.List(), std::vector<std::string>{"sub"});
}

TEST(SavePng, FailedWriteLeavesTheExistingOutputAsItWas) {
    TempDir dir;
    const std::vector<uint8_t> before = {'k', 'e', 'e', 'p'};
    WriteFile(dir / "o.png", before);
    ImageData pal16;
    ASSERT_EQ(InitImage(&pal16, IMAGE_PAL16, 2, 2, 4), 1);
    EXPECT_EQ(SaveCode(dir / "o.png", pal16), 999);
    EXPECT_EQ(ReadFile(dir / "o.png"), before);
    EXPECT_EQ(dir.List(), std::vector<std::string>{"o.png"});
}

TEST(SavePng, FullDiskIsAFailedWrite) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ImageData image = Rgb(64, 64);
    EXPECT_EQ(SaveCode("/dev/full", image), 999);
}

TEST(SavePng, NewFileGetsTheCreationModeAndReplacedFileKeepsItsMode) {
    TempDir dir;
    ImageData image = Rgb(2, 2);
    mode_t old = umask(027);
    int16_t code = SaveCode(dir / "new.png", image);
    umask(old);
    ASSERT_EQ(code, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "new.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    WriteFile(dir / "old.png", {'x'});
    ASSERT_EQ(chmod((dir / "old.png").c_str(), 0604), 0);
    ASSERT_EQ(SaveCode(dir / "old.png", image), 0);
    ASSERT_EQ(stat((dir / "old.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_TRUE(ReadPng(dir / "old.png").ok);
}

TEST(SavePng, SymlinkOutputWritesTheLinkTarget) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    WriteFile(dir / "real/target.png", {'x'});
    ASSERT_EQ(symlink("real/target.png", (dir / "link.png").c_str()), 0);
    ASSERT_EQ(symlink("real/dangling.png", (dir / "dangling.png").c_str()), 0);
    ImageData image = Rgb(2, 2);
    ASSERT_EQ(SaveCode(dir / "link.png", image), 0);
    ASSERT_EQ(SaveCode(dir / "dangling.png", image), 0);
    struct stat st;
    ASSERT_EQ(lstat((dir / "link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_TRUE(ReadPng(dir / "real/target.png").ok);
    EXPECT_TRUE(ReadPng(dir / "real/dangling.png").ok);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"dangling.png", "link.png", "real"}));
}

TEST(SavePng, UnwritableExistingOutputIsCodeTwo) {
    TempDir dir;
    WriteFile(dir / "ro.png", {'k'});
    ASSERT_EQ(chmod((dir / "ro.png").c_str(), 0444), 0);
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // Root may write anything, so the write is tried as an ordinary user.
    pid_t pid = fork();
    if (pid == 0) {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        ImageData image = Rgb(2, 2);
        _exit(SaveCode(dir / "ro.png", image));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(ReadFile(dir / "ro.png"), std::vector<uint8_t>{'k'});
    EXPECT_EQ(dir.List(), std::vector<std::string>{"ro.png"});
}
