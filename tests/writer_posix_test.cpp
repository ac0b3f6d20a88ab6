// The PNG writer's output file where POSIX systems give the means to test it:
// /dev/full, modes and the umask, symbolic links, another user.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "png_read.h"
#include "run_tool.h"
#include "writer_fixtures.h"

TEST(SavePng, FullDiskIsAFailedWrite) {
    // Every write to this device fails as if the disk were full, although opening it succeeds;
    // systems without it skip the test.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
    ImageData image = Rgb(64, 64);
    EXPECT_EQ(SaveCode("/dev/full", image), 999);
    // Large enough for the IDAT data to be compressed on several threads.
    ImageData large = Rgb(600, 400);
    EXPECT_EQ(SaveCode("/dev/full", large), 999);
}

TEST(SavePng, NewFileGetsTheCreationModeAndReplacedFileKeepsItsMode) {
    TempDir dir;
    ImageData image = Rgb(2, 2);
    // The umask belongs to the whole process, so it is put back before the first assertion that
    // could leave the test early.
    mode_t old = umask(027);
    int16_t code = SaveCode(dir / "new.png", image);
    umask(old);
    ASSERT_EQ(code, 0);
    struct stat st;
    ASSERT_EQ(stat((dir / "new.png").c_str(), &st), 0);
    // A requested mode of 0666 less the mask 027 gives 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);

    WriteFile(dir / "old.png", {'x'});
    // 0604 is not what a new file would get under a usual umask such as 022, which gives 0644, so
    // a replacement that lost the old mode would show.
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
    // A relative link target is resolved from the directory holding the link. This one does not
    // exist yet, so the save has to create it through the link.
    ASSERT_EQ(symlink("real/dangling.png", (dir / "dangling.png").c_str()), 0);
    ImageData image = Rgb(2, 2);
    ASSERT_EQ(SaveCode(dir / "link.png", image), 0);
    ASSERT_EQ(SaveCode(dir / "dangling.png", image), 0);
    struct stat st;
    // lstat looks at the link itself; stat would follow it and miss a link replaced by a plain
    // file.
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
    // Opening the directory to everyone leaves the file's own mode as the only thing that stands
    // in the way of the save.
    ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
    // Root may write anything, so the write is tried as an ordinary user.
    pid_t pid = fork();
    if (pid == 0) {
        // The group is changed first, because after setuid the process no longer has the right to
        // do it. Status 100 keeps a failed change of user apart from the expected code 2.
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(100);
        ImageData image = Rgb(2, 2);
        // _exit runs no destructors, so the child's copy of dir cannot clean up the directory the
        // parent still checks. Only the low eight bits of the code survive: 2 arrives unchanged,
        // while 999 would arrive as 231.
        _exit(SaveCode(dir / "ro.png", image));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    EXPECT_EQ(ReadFile(dir / "ro.png"), std::vector<uint8_t>{'k'});
    EXPECT_EQ(dir.List(), std::vector<std::string>{"ro.png"});
}
