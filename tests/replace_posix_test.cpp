// Replacing an existing output changes its bytes and nothing else: the
// group, the access the folder's default ACL would give, the inode flags its
// owner set. Where a new file cannot be made the same, the PNG is written in
// place, and that copy never does worse than `cat new > out`: a full disk
// leaves the old bytes, a file system without reservations still gets the
// PNG, and nothing put in the output's place can make the run wait.
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bmp_builder.h"
#include "expected_text.h"
#include "picture_check.h"
#include "run_tool.h"

namespace {

// The PNG the program writes for `bitmap` (in the folder as pic.bmp) to a
// new file.
std::vector<uint8_t> FreshPng(const TempDir& dir) {
    RemoveFile(dir / "fresh.png");
    const RunResult run = RunMorvalin({"pic.bmp", "fresh.png"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    std::vector<uint8_t> png = ReadFile(dir / "fresh.png");
    RemoveFile(dir / "fresh.png");
    return png;
}

bool CanUse(const TempDir& dir, const std::string& command) {
    return RunShell(command + " >/dev/null 2>&1", dir.path()).exitStatus == 0;
}

}  // namespace

// A hard-linked output, mostly holes, on a file system short of room for
// the PNG: the reservation fails before the first byte is overwritten, and
// both names keep the old bytes.
TEST(InPlace, AFullDiskLeavesTheOldBytes) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    TempDir dir;
    ASSERT_TRUE(MakeDirectory(dir / "m"));
    if (std::system(("mount -t tmpfs -o size=4m morvalin-test '" + (dir / "m") + "' 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "this machine forbids mounting a tmpfs";
    // About 600 KB of PNG: the temporary file takes it, and then the copy
    // over the holes would need as much again.
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 460, 440, false, 21)));
    const std::string out = dir / "m/out.png";
    {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        const std::vector<char> tail(65536, 'T');
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), 8 * 1024 * 1024 - 65536), 65536);
        close(fd);
    }
    ASSERT_EQ(link(out.c_str(), (dir / "m/alias.png").c_str()), 0);
    const std::vector<uint8_t> before = ReadFile(out);
    struct statvfs fs;
    ASSERT_EQ(statvfs((dir / "m").c_str(), &fs), 0);
    const long long free = static_cast<long long>(fs.f_bavail) * static_cast<long long>(fs.f_frsize);
    ASSERT_GT(free, 900 * 1024);
    {
        const int fd = open((dir / "m/filler").c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(posix_fallocate(fd, 0, free - 900 * 1024), 0);
        close(fd);
    }
    const RunResult run = RunMorvalin({"pic.bmp", "m/out.png"}, dir.path());
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out, WriteError(999));
    EXPECT_TRUE(ReadFile(out) == before) << "the old bytes were overwritten";
    EXPECT_TRUE(ReadFile(dir / "m/alias.png") == before);
    EXPECT_EQ(ListDirectory(dir / "m"), (std::vector<std::string>{"alias.png", "filler", "out.png"}));
    EXPECT_EQ(std::system(("umount '" + (dir / "m") + "'").c_str()), 0);
}

// Where the file system has no reservation (ext3), the copy is made as a
// plain write makes it.
TEST(InPlace, AFileSystemWithoutReservationsGetsThePng) {
    TempDir dir;
    if (!CanUse(dir, "strace -o /dev/null -e inject=getppid:error=EPERM true")) GTEST_SKIP() << "no strace here";
    const BmpSpec bitmap = Picture(24, 40, 30, false, 22);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    WriteFile(dir / "out.png", {'o', 'l', 'd'});
    ASSERT_EQ(link((dir / "out.png").c_str(), (dir / "alias.png").c_str()), 0);
    const RunResult run = RunShell(
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" strace -f -o /dev/null -e inject=fallocate:error=EOPNOTSUPP"
        " \"$MORVALIN\" pic.bmp out.png; echo $?",
        dir.path());
    EXPECT_EQ(run.out, "1\n") << run.err;
    ExpectSamePicture(bitmap, dir / "out.png", "without reservations");
    EXPECT_TRUE(ReadFile(dir / "alias.png") == ReadFile(dir / "out.png"));
}

// A named pipe put in the place of an output that is written in place does
// not hold the run, whose signals are held while it copies: it is refused
// at once, and nothing is left behind.
// Copies into one file in place take turns: while another holds a write
// lock on the whole file (as a second conversion's copy does), the copy
// waits, and the old bytes stay whole until the lock goes. The output has a
// second hard link, so that it is written in place.
TEST(InPlace, ACopyWaitsForAnotherHoldingTheFile) {
    TempDir dir;
    const BmpSpec bitmap = Picture(24, 9, 7, false, 12);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    WriteFile(dir / "out.png", {'o', 'l', 'd', '!'});
    ASSERT_EQ(link((dir / "out.png").c_str(), (dir / "link.png").c_str()), 0);
    const RunResult run = RunShell(
        "/usr/bin/python3 -c '\n"
        "import fcntl, os, time\n"
        "f = open(\"out.png\", \"r+b\")\n"
        "fcntl.lockf(f, fcntl.LOCK_EX)\n"
        "open(\"locked\", \"w\").close()\n"
        "time.sleep(1.5)\n"
        "print(open(\"out.png\", \"rb\").read() == b\"old!\")\n"
        "fcntl.lockf(f, fcntl.LOCK_UN)\n' &\n"
        "while [ ! -e locked ]; do sleep 0.05; done\n"
        "\"$MORVALIN\" pic.bmp out.png; echo $?\n"
        "wait\n",
        dir.path());
    EXPECT_EQ(run.out, "True\n1\n") << run.err;
    ExpectSamePicture(bitmap, dir / "link.png", "written in place after the lock");
}

TEST(InPlace, AFifoPutInTheOutputsPlaceIsNotWaitedFor) {
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 2000, 1500, false, 23)));
    WriteFile(dir / "out.png", {'o', 'l', 'd'});
    ASSERT_EQ(link((dir / "out.png").c_str(), (dir / "alias.png").c_str()), 0);
    const int pid = StartMorvalin({"pic.bmp", "out.png"}, dir.path());
    ASSERT_GT(pid, 0);
    if (!WaitUntilWriting(pid)) {
        WaitFor(pid);
        GTEST_SKIP() << "the conversion ended before the output could be swapped";
    }
    ASSERT_EQ(unlink((dir / "out.png").c_str()), 0);
    ASSERT_EQ(mkfifo((dir / "out.png").c_str(), 0644), 0);
    bool ended = false;
    for (int wait = 0; wait < 300 && !ended; ++wait) {
        int status = 0;
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended) usleep(50000);
    }
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    EXPECT_TRUE(ended) << "the run waited on the pipe put in the output's place";
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"alias.png", "out.png", "pic.bmp"}));
    EXPECT_EQ(ReadFile(dir / "alias.png"), (std::vector<uint8_t>{'o', 'l', 'd'}));
}

// A user in two groups replaces a file of the group that is not their
// first: the PNG keeps that group, and so who may read it.
TEST(Replace, TheOldGroupIsKept) {
    TempDir dir;
    if (geteuid() != 0 || !CanUse(dir, "setpriv --reuid=65534 --regid=100 --groups=100,2000 true"))
        GTEST_SKIP() << "needs root to act as a user of two groups";
    ASSERT_EQ(chown(dir.path().c_str(), 65534, 100), 0);
    chmod(dir.path().c_str(), 0755);
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 4, 3, false, 24)));
    WriteFile(dir / "out.png", {'o', 'l', 'd'});
    ASSERT_EQ(chown((dir / "out.png").c_str(), 65534, 2000), 0);
    ASSERT_EQ(chmod((dir / "out.png").c_str(), 0640), 0);
    const RunResult run = RunShell(
        "setpriv --reuid=65534 --regid=100 --groups=100,2000 \"$MORVALIN\" pic.bmp out.png; echo $?", dir.path());
    EXPECT_EQ(run.out, "1\n") << run.err;
    struct stat st;
    ASSERT_EQ(stat((dir / "out.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 2000u);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.png", "pic.bmp"}));
}

namespace {

// A default ACL giving user `uid` read and write, in the kernel's form.
std::string DefaultAclFor(uint32_t uid) {
    std::string acl;
    auto put16 = [&acl](uint16_t v) { acl.push_back(static_cast<char>(v & 0xFF)), acl.push_back(static_cast<char>(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(static_cast<uint16_t>(v & 0xFFFF)), put16(static_cast<uint16_t>(v >> 16)); };
    put32(2);  // version
    const struct {
        uint16_t tag, perm;
        uint32_t id;
    } entries[] = {{0x01, 6, 0xFFFFFFFF}, {0x02, 6, uid}, {0x04, 4, 0xFFFFFFFF}, {0x10, 6, 0xFFFFFFFF}, {0x20, 0, 0xFFFFFFFF}};
    for (const auto& e : entries) put16(e.tag), put16(e.perm), put32(e.id);
    return acl;
}

}  // namespace

// A folder's default ACL gives a new file access the old one never gave:
// the replacing file has exactly the old file's access.
TEST(Replace, NoAccessComesFromTheFoldersDefaultAcl) {
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 4, 3, false, 25)));
    WriteFile(dir / "out.png", {'o', 'l', 'd'});
    ASSERT_EQ(chmod((dir / "out.png").c_str(), 0640), 0);
    const std::string acl = DefaultAclFor(1234);
    if (setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system has no ACLs";
    const RunResult run = RunMorvalin({"pic.bmp", "out.png"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    char value[256];
    EXPECT_LT(getxattr((dir / "out.png").c_str(), "system.posix_acl_access", value, sizeof value), 0)
        << "the PNG carries an access ACL the old file did not have";
    struct stat st;
    ASSERT_EQ(stat((dir / "out.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(ReadFile(dir / "out.png"), FreshPng(dir));
}

// Inode flags the owner set stay with the output: nodump, and flags past
// the old generic mask such as DAX (+x), which ext4 and xfs let the owner
// set. Each is asked of the file system first, and skipped where it has none.
TEST(Replace, TheOwnersInodeFlagsAreKept) {
    const std::pair<const char*, int> flags[] = {{"nodump", FS_NODUMP_FL}, {"dax", FS_DAX_FL}};
    int tried = 0;
    for (const auto& [name, flag] : flags) {
        TempDir dir;
        WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 4, 3, false, 26)));
        WriteFile(dir / "out.png", {'o', 'l', 'd'});
        {
            const int fd = open((dir / "out.png").c_str(), O_RDONLY);
            ASSERT_GE(fd, 0);
            int now = 0;
            const bool set = ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 && (now |= flag, ioctl(fd, FS_IOC_SETFLAGS, &now) == 0) &&
                             ioctl(fd, FS_IOC_GETFLAGS, &now) == 0 && (now & flag) != 0;
            close(fd);
            if (!set) continue;  // this file system has no such flag
        }
        ++tried;
        const RunResult run = RunMorvalin({"pic.bmp", "out.png"}, dir.path());
        EXPECT_EQ(run.exitStatus, 1) << name << run.out << run.err;
        const int fd = open((dir / "out.png").c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        int after = 0;
        ASSERT_EQ(ioctl(fd, FS_IOC_GETFLAGS, &after), 0);
        close(fd);
        EXPECT_NE(after & flag, 0) << name << " was dropped";
        EXPECT_EQ(ReadFile(dir / "out.png"), FreshPng(dir)) << name;
    }
    if (tried == 0) GTEST_SKIP() << "this file system has none of these flags";
}

// The project a file counts against (quotas by directory tree) stays with
// the output. Needs a file system with project ids: an ext4 image with the
// project feature, mounted in a private mount namespace (root, a kernel
// with quota support, and a root that is a mount point, as in no chroot);
// skipped otherwise.
TEST(Replace, TheProjectIdIsKept) {
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 4, 3, false, 27)));
    const RunResult run = RunShell(
        "truncate -s 32M img && mkfs.ext4 -q -F -I 256 -O project img 2>/dev/null && mkdir mnt || exit 90\n"
        // A chroot's root is no mount point: no namespace of its own there.
        "unshare -m true 2>/dev/null || exit 90\n"
        "unshare -m sh -c '\n"
        "  mount -o loop img mnt 2>/dev/null || exit 90\n"
        "  printf old > mnt/out.png && chattr -p 42 mnt/out.png 2>/dev/null || { umount mnt; exit 90; }\n"
        "  \"$MORVALIN\" pic.bmp mnt/out.png; echo $?\n"
        "  lsattr -p mnt/out.png | cut -d\" \" -f1\n"
        "  umount mnt'\n",
        dir.path());
    if (run.exitStatus == 90) GTEST_SKIP() << "no file system with project ids can be mounted here";
    EXPECT_EQ(run.out, "1\n42\n") << run.err;
}
