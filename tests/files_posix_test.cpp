// Sources and outputs as the kernel sees them: links it refuses to follow,
// names it refuses, pipes, standard output and files already deleted.
// POSIX only: link protections, mounts, pipes, /dev/stdout and strace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "expected_text.h"
#include "picture_check.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

constexpr uid_t kNobody = 65534;

std::string Text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }
std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The PNG the program writes for `bitmap` to an ordinary new file.
std::string ExpectedPng(const TempDir& dir, const std::vector<uint8_t>& bitmap) {
    WriteFile(dir / "reference.bmp", bitmap);
    RunResult run = RunMorvalin({"reference.bmp", "reference.png"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
    const std::string png = Text(ReadFile(dir / "reference.png"));
    unlink((dir / "reference.bmp").c_str());
    unlink((dir / "reference.png").c_str());
    return png;
}

// Runs the program as root against `out.png` in `linkDir`, a link the kernel
// will not follow for it, and expects the plain open's refusal: code 2, the
// link's target untouched, nothing new anywhere.
void ExpectLinkRefused(const TempDir& dir, const std::string& linkDir, const std::string& label) {
    const std::vector<uint8_t> secret = {'s', 'e', 'c', 'r', 'e', 't'};
    EXPECT_EQ(ReadFile(dir / "private/secret.txt"), secret) << label;
    RunResult run = RunMorvalin({"pic.bmp", linkDir + "/out.png"}, dir.path());
    EXPECT_EQ(run.exitStatus, 0) << label;
    EXPECT_EQ(run.out, WriteError(2)) << label;
    EXPECT_EQ(ReadFile(dir / "private/secret.txt"), secret) << label;
    EXPECT_EQ(ListDirectory(linkDir), std::vector<std::string>{"out.png"}) << label;
    EXPECT_EQ(ListDirectory(dir / "private"), std::vector<std::string>{"secret.txt"}) << label;
    struct stat st;
    ASSERT_EQ(lstat((linkDir + "/out.png").c_str(), &st), 0) << label;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << label;
}

// A private file of root's, and a link to it owned by an unprivileged user in
// a sticky, world-writable directory: the setting in which the kernel's link
// protections refuse to let root follow the link.
void PrepareLinkAttack(const TempDir& dir, const std::string& linkDir) {
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 2, 2, false, 3)));
    mkdir((dir / "private").c_str(), 0700);
    WriteFile(dir / "private/secret.txt", {'s', 'e', 'c', 'r', 'e', 't'});
    chmod((dir / "private/secret.txt").c_str(), 0600);
    chmod(linkDir.c_str(), 01777);
    const std::string link = linkDir + "/out.png";
    ASSERT_EQ(symlink((dir / "private/secret.txt").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), kNobody, kNobody), 0);
}

// Sets fs.protected_symlinks for the test's duration.
class ProtectedSymlinks {
public:
    ProtectedSymlinks() {
        std::ifstream in(kPath);
        if (!(in >> old_)) return;
        set_ = Write("1");
    }
    ~ProtectedSymlinks() {
        if (set_) Write(old_);
    }
    bool set() const { return set_; }

private:
    static bool Write(const std::string& value) {
        std::ofstream out(kPath);
        out << value << "\n";
        out.close();
        return !out.fail();
    }
    static constexpr const char* kPath = "/proc/sys/fs/protected_symlinks";
    std::string old_;
    bool set_ = false;
};

}  // namespace

TEST(OutputLinks, ALinkLoopIsRefusedAsAPlainOpenIs) {
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 2, 2, false, 3)));
    ASSERT_EQ(symlink("loop.png", (dir / "loop.png").c_str()), 0);
    RunResult run = RunMorvalin({"pic.bmp", "loop.png"}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, WriteError(2));
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"loop.png", "pic.bmp"}));
}

TEST(OutputLinks, ProtectedSymlinksApplyToRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run against another user's link";
    ProtectedSymlinks protection;
    if (!protection.set()) GTEST_SKIP() << "fs.protected_symlinks cannot be set on this machine";
    TempDir dir;
    mkdir((dir / "shared").c_str(), 0755);
    PrepareLinkAttack(dir, dir / "shared");
    ExpectLinkRefused(dir, dir / "shared", "protected_symlinks");
}

TEST(OutputLinks, NosymfollowMountAppliesToRoot) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount and to run against another user's link";
    TempDir dir;
    mkdir((dir / "mount").c_str(), 0755);
    const std::string mount = "mount -t tmpfs -o nosymfollow,mode=1777 morvalin-test '" + (dir / "mount") + "' 2>/dev/null";
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "this machine forbids mounting a nosymfollow tmpfs";
    PrepareLinkAttack(dir, dir / "mount");
    ExpectLinkRefused(dir, dir / "mount", "nosymfollow");
    const std::string umount = "umount '" + (dir / "mount") + "'";
    EXPECT_EQ(std::system(umount.c_str()), 0);
}

// Names the kernel refuses end as a plain open ends, before any work.
TEST(OutputNames, NamesTooLongAreCodeTwo) {
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 2, 2, false, 4)));
    std::string deep;
    while (deep.size() <= 4096) deep += std::string(200, 'd') + "/";
    for (const std::string& name : {std::string(256, 'n') + ".png", deep + "pic.png"}) {
        RunResult run = RunMorvalin({"pic.bmp", name}, dir.path());
        EXPECT_EQ(run.exitStatus, 0) << name.size();
        EXPECT_EQ(run.out, WriteError(2)) << name.size();
    }
    EXPECT_EQ(dir.List(), std::vector<std::string>{"pic.bmp"});
}

namespace {

// Two red pixels: a picture whose PNG shows whether its rows were read.
BmpSpec AllRed() {
    BmpSpec red;
    red.width = 2;
    red.pixels = {0xFF0000, 0xFF0000};
    return red;
}

struct SourceCase {
    const char* name;
    std::vector<uint8_t> file;
};

// Bitmaps whose headers ask the reader to skip, or to read again, what a
// source that cannot seek gives once.
std::vector<SourceCase> SourceFixtures() {
    const std::vector<uint8_t> pal8 = BuildBmp(Picture(8, 5, 3, false, 1));
    const std::vector<uint8_t> rgb24 = BuildBmp(Picture(24, 300, 200, false, 2));
    BmpSpec shortHeader = Picture(8, 4, 4, false, 3);
    shortHeader.infoSize = 8;  // the colour table starts inside the 50 bytes read first
    BmpSpec farPixels = Picture(8, 3, 3, false, 4);
    farPixels.pixelOffset = 54 + 24 + 70000;
    BmpSpec tableAfterPixels = Picture(8, 3, 3, false, 5);
    tableAfterPixels.infoSize = 400;
    tableAfterPixels.pixelOffset = 54;
    BmpSpec fullTable = Picture(8, 4, 2, false, 6);
    fullTable.colourCount = 0;
    // Top-down rows arrive in the order they are written: a true-colour
    // picture is counted only until its 257th value, and the rest of the
    // pipe is read once, as it comes; a palette picture is kept for the
    // second pass.
    const std::vector<uint8_t> topDown24 = BuildBmp(Picture(24, 300, 200, true, 9));
    BmpSpec fewTopDown = Picture(24, 300, 200, true, 10);
    for (uint32_t& pixel : fewTopDown.pixels) pixel &= 0x030303;
    const std::vector<uint8_t> fewTopDown24 = BuildBmp(fewTopDown);
    // Rows that are not stored at fixed places, and the other kinds of row.
    BmpSpec rle8 = Picture(8, 300, 200, false, 11);
    for (size_t i = 0; i < rle8.pixels.size(); ++i) rle8.pixels[i] = (i / 7) % 5;
    rle8.compression = 1;
    rle8.codes = EncodeRle(rle8);
    const std::vector<uint8_t> rle8File = BuildBmp(rle8);
    BmpSpec rle4 = rle8;
    rle4.bitCount = 4;
    rle4.compression = 2;
    rle4.codes = EncodeRle(rle4);
    BmpSpec oneBit = Picture(8, 301, 5, false, 12);
    oneBit.bitCount = 1;
    for (uint32_t& pixel : oneBit.pixels) pixel &= 1;
    BmpSpec core = Picture(8, 9, 4, false, 13);
    core.infoSize = 12;
    BmpSpec fields = Picture(16, 40, 30, true, 14);
    fields.palette.clear();
    fields.compression = 3;
    fields.masks = {0xF800, 0x07E0, 0x001F};
    BmpSpec version5 = Picture(24, 5, 3, false, 15);
    version5.infoSize = 124;
    return {
        {"8-bit", pal8},
        {"16-bit", BuildBmp(Picture(16, 3, 3, true, 7))},
        {"24-bit, several pipe buffers", rgb24},
        {"32-bit top-down", BuildBmp(Picture(32, 7, 5, true, 8))},
        {"all red", BuildBmp(AllRed())},
        {"short information header", BuildBmp(shortHeader)},
        {"pixels inside the header", WithU32(pal8, kOffPixelOffset, 20)},
        {"pixels inside the colour table", WithU32(pal8, kOffPixelOffset, 54 + 8)},
        {"pixels far behind the table", BuildBmp(farPixels)},
        {"colour table behind the pixels", BuildBmp(tableAfterPixels)},
        {"full table from a count of 0", BuildBmp(fullTable)},
        {"cut inside the pixels", std::vector<uint8_t>(rgb24.begin(), rgb24.begin() + 90001)},
        {"cut inside the table", std::vector<uint8_t>(pal8.begin(), pal8.begin() + 60)},
        {"table larger than the file", WithU32(pal8, kOffColourCount, 5000)},
        {"24-bit top-down, counted in part", topDown24},
        {"24-bit top-down, cut after the part counted", std::vector<uint8_t>(topDown24.begin(), topDown24.begin() + 90001)},
        {"24-bit top-down of 64 values", fewTopDown24},
        {"24-bit top-down of 64 values, cut", std::vector<uint8_t>(fewTopDown24.begin(), fewTopDown24.begin() + 90001)},
        {"RLE8", rle8File},
        {"RLE4", BuildBmp(rle4)},
        {"RLE8 cut inside the codes", std::vector<uint8_t>(rle8File.begin(), rle8File.begin() + 2000)},
        {"1-bit", BuildBmp(oneBit)},
        {"OS/2 1.x header", BuildBmp(core)},
        {"5-6-5 bit fields", BuildBmp(fields)},
        {"pixels inside a version 5 header", WithU32(BuildBmp(version5), kOffPixelOffset, 100)},
        {"a profile after the pixels", BuildBmpWithProfile(AllRed(), DisplayProfile(300))},
        {"a profile before the pixels", BuildBmpWithProfile(AllRed(), DisplayProfile(300), -1, true)},
    };
}

}  // namespace

// A source read through a pipe gives exactly what the same file gives,
// whatever its header asks the reader to skip or to read again.
TEST(Pipes, EveryFixtureConvertsAsFromAFile) {
    const std::vector<SourceCase> cases = SourceFixtures();
    TempDir dir;
    for (const SourceCase& c : cases) {
        WriteFile(dir / "pic.bmp", c.file);
        RunResult fromFile = RunMorvalin({"pic.bmp", "file.png"}, dir.path());
        RunResult fromPipe = RunShell("cat pic.bmp | \"$MORVALIN\" /dev/stdin pipe.png", dir.path());
        EXPECT_EQ(fromPipe.exitStatus, fromFile.exitStatus) << c.name;
        EXPECT_EQ(fromPipe.out, fromFile.out) << c.name;
        EXPECT_EQ(FileExists(dir / "pipe.png"), FileExists(dir / "file.png")) << c.name;
        EXPECT_EQ(ReadFile(dir / "pipe.png"), ReadFile(dir / "file.png")) << c.name;
        if (std::string(c.name) == "all red") ExpectSamePicture(AllRed(), dir / "pipe.png", c.name);
        unlink((dir / "pipe.png").c_str());
        unlink((dir / "file.png").c_str());
    }
}

// "-" is standard input as the source and standard output as the output, as
// Unix tools take it; alone it makes the program a filter. "./-" is a file
// of that name. Standard input is never deleted.
TEST(Pipes, ADashIsStandardInputAndOutput) {
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(AllRed()));
    ASSERT_EQ(RunMorvalin({"pic.bmp", "file.png"}, dir.path()).exitStatus, 1);
    const std::vector<uint8_t> png = ReadFile(dir / "file.png");
    const std::string commands[] = {
        "cat pic.bmp | \"$MORVALIN\" - > out.png",
        "cat pic.bmp | \"$MORVALIN\" - out.png",
        "{ \"$MORVALIN\" pic.bmp -; echo $? > status; } | cat > out.png; read s < status; (exit $s)",
        "cp pic.bmp ./-; \"$MORVALIN\" ./- out.png",
    };
    for (const std::string& command : commands) {
        RemoveFile(dir / "out.png");
        const RunResult run = RunShell(command + "; echo $?", dir.path());
        EXPECT_EQ(run.out, "1\n") << command << ": " << run.err;
        EXPECT_EQ(ReadFile(dir / "out.png"), png) << command;
    }
    RemoveFile(dir / "-");
    const RunResult kept = RunShell("\"$MORVALIN\" /d - out.png < pic.bmp; echo $?", dir.path());
    EXPECT_EQ(kept.out, "1\n");
    EXPECT_EQ(kept.err, "morvalin: - not deleted: it is standard input\n");
    EXPECT_TRUE(FileExists(dir / "pic.bmp"));
}

// A pipe passes its bytes once: the profile after the pixels of a top-down
// bitmap is left out, with a note, rather than the whole picture kept in
// memory to reach it; before the pixels it is carried.
TEST(Pipes, AProfileAfterTheRowsOfATopDownPictureIsLeftOut) {
    BmpSpec topDown = AllRed();
    topDown.topDown = true;
    TempDir dir;
    for (bool before : {false, true}) {
        WriteFile(dir / "pic.bmp", BuildBmpWithProfile(topDown, DisplayProfile(300), -1, before));
        RemoveFile(dir / "pipe.png");
        const RunResult run = RunShell("cat pic.bmp | \"$MORVALIN\" /dev/stdin pipe.png", dir.path());
        EXPECT_EQ(run.exitStatus, 1) << before;
        EXPECT_EQ(run.err, before ? "" : "morvalin: /dev/stdin: colour profile left out: it follows the pixels of a pipe\n");
        EXPECT_EQ(ReadPngAsRgba(dir / "pipe.png").iccProfile.empty(), !before);
    }
}

// A file that reports a wrong size (0, as files of /proc do) is read until
// it ends: it gives exactly what the same bytes in a file give. The file is
// the environment of a process started with the bitmap's bytes as its
// strings, which /proc shows as they are, with a size of 0.
TEST(Sources, AFileReportingSizeZeroConvertsAsItsBytes) {
    TempDir dir;
    for (SourceCase c : SourceFixtures()) {
        // The environment ends with a NUL: so does the file it is compared to.
        if (c.file.empty() || c.file.back() != 0) c.file.push_back(0);
        std::vector<char> bytes(c.file.begin(), c.file.end());
        std::vector<char*> strings;
        for (size_t at = 0; at < bytes.size(); at += std::strlen(&bytes[at]) + 1) strings.push_back(&bytes[at]);
        strings.push_back(nullptr);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            char sleep[] = "sleep";
            char seconds[] = "60";
            char* arguments[] = {sleep, seconds, nullptr};
            execve("/bin/sleep", arguments, strings.data());
            _exit(127);
        }
        const std::string environ = "/proc/" + std::to_string(pid) + "/environ";
        // Its environment is in place once the new program runs.
        for (int wait = 0; wait < 200 && ReadFile(environ).size() != c.file.size(); ++wait) usleep(10000);
        struct stat st;
        ASSERT_EQ(stat(environ.c_str(), &st), 0) << c.name;
        EXPECT_EQ(st.st_size, 0) << c.name;
        WriteFile(dir / "pic.bmp", c.file);
        RunResult fromFile = RunMorvalin({"pic.bmp", "file.png"}, dir.path());
        RunResult fromProc = RunMorvalin({environ, "proc.png"}, dir.path());
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        EXPECT_EQ(fromProc.exitStatus, fromFile.exitStatus) << c.name;
        EXPECT_EQ(fromProc.out, fromFile.out) << c.name;
        EXPECT_EQ(ReadFile(dir / "proc.png"), ReadFile(dir / "file.png")) << c.name;
        if (std::string(c.name) == "all red") ExpectSamePicture(AllRed(), dir / "proc.png", c.name);
        unlink((dir / "proc.png").c_str());
        unlink((dir / "file.png").c_str());
    }
}

// Standard output named as the output gets the PNG where the caller put it:
// into a pipe, appended to a file, between other output.
TEST(StandardOutput, ThePngGoesWhereTheCallerPutIt) {
    TempDir dir;
    const std::vector<uint8_t> bitmap = BuildBmp(Picture(24, 3, 2, false, 9));
    const std::string png = ExpectedPng(dir, bitmap);
    WriteFile(dir / "pic.bmp", bitmap);
    // Each script ends with the program's exit status.
    struct Case {
        const char* script;
        std::string out;
        int status;
    };
    const Case cases[] = {
        {"\"$MORVALIN\" pic.bmp /dev/stdout > f; s=$?; cat f; exit $s", png, 1},
        {"\"$MORVALIN\" pic.bmp /dev/stdout | cat", png, 0},
        {"\"$MORVALIN\" pic.bmp /dev/fd/1 | cat", png, 0},
        {"\"$MORVALIN\" pic.bmp /proc/self/fd/1 | cat", png, 0},
        {"printf hello > f; \"$MORVALIN\" pic.bmp /dev/stdout >> f; s=$?; cat f; exit $s", "hello" + png, 1},
        {"{ printf A; \"$MORVALIN\" pic.bmp /dev/stdout; s=$?; printf B; } > f; cat f; exit $s", "A" + png + "B", 1},
        // A descriptor whose file is gone: written, and nothing named after it.
        {"exec 5>gone 6<gone; rm gone; \"$MORVALIN\" pic.bmp /dev/fd/5; s=$?; cat <&6; exit $s", png, 1},
        // Without a picture, the message lands in the same stream.
        {"\"$MORVALIN\" missing.bmp /dev/stdout | cat", ReadError(1) + NotFound("missing.bmp"), 0},
    };
    for (const Case& c : cases) {
        RunResult run = RunShell(c.script, dir.path());
        EXPECT_EQ(run.exitStatus, c.status) << c.script << run.err;
        EXPECT_EQ(run.out, c.out) << c.script;
        unlink((dir / "f").c_str());
        EXPECT_EQ(dir.List(), std::vector<std::string>{"pic.bmp"}) << c.script;
    }
}

// System calls made to fail with strace's fault injection: every failure of
// the file system on the way to the finished PNG leaves the folder as it was,
// and a refused link still gives the PNG, by a copy.
TEST(OutputFailures, InjectedFailuresLeaveTheFolderAsItWas) {
    TempDir dir;
    if (RunShell("strace -o /dev/null -e inject=getppid:error=EPERM true", dir.path()).exitStatus != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const std::vector<uint8_t> bitmap = BuildBmp(Picture(24, 40, 30, false, 12));
    const std::string png = ExpectedPng(dir, bitmap);
    WriteFile(dir / "pic.bmp", bitmap);
    struct Case {
        const char* injection;
        const char* environment;
        bool converted;
    };
    // The first write is the PNG's; the message written after it must get through.
    const Case cases[] = {
        {"linkat:error=EPERM", "", true},
        {"renameat,renameat2:error=EXDEV", "", false},
        {"renameat,renameat2:error=EXDEV", "LD_PRELOAD=" MORVALIN_NO_UNNAMED_FILE_SHIM, false},
        {"write:error=ENOSPC:when=1", "", false},
        {"write:error=ENOSPC:when=1", "LD_PRELOAD=" MORVALIN_NO_UNNAMED_FILE_SHIM, false},
        {"fchmod:error=EPERM", "", true},
    };
    for (const bool existing : {false, true}) {
        for (const Case& c : cases) {
            const std::string label = std::string(c.injection) + " " + c.environment + (existing ? ", replacing" : "");
            if (existing) WriteFile(dir / "out.png", {'o', 'l', 'd'});
            bool converted = c.converted;
#ifdef MORVALIN_PLAIN_POSIX
            // Plain POSIX writes an existing file in place: no rename to refuse.
            if (existing && std::string(c.injection).find("EXDEV") != std::string::npos) converted = true;
#endif
            // LeakSanitizer cannot work under a tracer.
            RunResult run = RunShell(std::string(c.environment) +
                                         " ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0:verify_asan_link_order=0\""
                                         " strace -o /dev/null -e inject=" + c.injection +
                                         " \"$MORVALIN\" pic.bmp out.png",
                                     dir.path());
            EXPECT_EQ(run.exitStatus, converted ? 1 : 0) << label << run.err;
            EXPECT_EQ(run.out, converted ? "" : WriteError(999)) << label;
            if (converted) {
                EXPECT_EQ(Text(ReadFile(dir / "out.png")), png) << label;
            } else if (existing) {
                EXPECT_EQ(ReadFile(dir / "out.png"), (std::vector<uint8_t>{'o', 'l', 'd'})) << label;
            }
            EXPECT_EQ(dir.List(), (converted || existing ? std::vector<std::string>{"out.png", "pic.bmp"}
                                                           : std::vector<std::string>{"pic.bmp"}))
                << label;
            unlink((dir / "out.png").c_str());
        }
    }
}

// However the search for the output's folder fails or succeeds, a name that
// did not exist before exists afterwards only as the finished PNG. The folder
// is found by following the name one directory at a time, so neither /proc
// nor a folder's absolute path longer than the system's path limit stops it.
TEST(OutputNames, ANewNameIsTheFinishedPngOrNothing) {
    TempDir dir;
    const std::vector<uint8_t> bitmap = BuildBmp(Picture(24, 40, 30, false, 12));
    const std::string png = ExpectedPng(dir, bitmap);
    WriteFile(dir / "pic.bmp", bitmap);

    // Few descriptors: the run may fail, but leaves no empty file.
    for (int descriptors = 4; descriptors <= 6; ++descriptors) {
        const std::string label = std::to_string(descriptors) + " descriptors";
        const RunResult run = RunShell("prlimit --nofile=" + std::to_string(descriptors) +
                                           " \"$MORVALIN\" pic.bmp new.png 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-",
                                       dir.path());
        if (run.exitStatus == 1) {
            EXPECT_TRUE(Text(ReadFile(dir / "new.png")) == png) << label;
        } else {
            EXPECT_EQ(dir.List(), std::vector<std::string>{"pic.bmp"}) << label << ": " << run.out << run.err;
        }
        RemoveFile(dir / "new.png");
    }

    // Without /proc, through a link to a name that does not exist yet.
    if (RunShell("unshare -m true", dir.path()).exitStatus == 0) {
        const RunResult run = RunShell("ln -s t.png link.png && unshare -m sh -c 'umount -l /proc && "
                                       "\"$MORVALIN\" pic.bmp link.png; echo $?'",
                                       dir.path());
        EXPECT_EQ(run.out, "1\n") << "without /proc";
        EXPECT_TRUE(Text(ReadFile(dir / "t.png")) == png) << "without /proc";
        RemoveFile(dir / "t.png");
        RemoveFile(dir / "link.png");
    }

    // A folder whose absolute path is about 5000 bytes long (bash's cd can
    // go there one step at a time); a new name and a link to one.
    WriteFile(dir / "deep.sh", Bytes("top=$PWD; part=$(printf 'd%.0s' $(seq 250))\n"
                                     "for i in $(seq 20); do mkdir $part && cd $part || exit 9; done\n"
                                     "ln -s t.png link.png\n"
                                     "\"$MORVALIN\" \"$top/pic.bmp\" out.png; echo $?\n"
                                     "\"$MORVALIN\" \"$top/pic.bmp\" link.png; echo $?\n"
                                     "ls -A | tr '\\n' ' '\n"
                                     "cp out.png \"$top/deep-out.png\"; cp t.png \"$top/deep-t.png\"\n"));
    const RunResult deep = RunShell("bash deep.sh", dir.path());
    EXPECT_EQ(deep.out, "1\n1\nlink.png out.png t.png ");
    EXPECT_TRUE(Text(ReadFile(dir / "deep-out.png")) == png);
    EXPECT_TRUE(Text(ReadFile(dir / "deep-t.png")) == png);
}

// Runs converting to one new name at once all succeed; the last rename wins.
TEST(OutputNames, ConcurrentRunsToOneNewNameAllSucceed) {
    TempDir dir;
    const std::vector<uint8_t> bitmap = BuildBmp(Picture(24, 40, 30, false, 12));
    const std::string png = ExpectedPng(dir, bitmap);
    WriteFile(dir / "pic.bmp", bitmap);
    for (int round = 0; round < 5; ++round) {
        const RunResult run = RunShell(
            "for i in $(seq 20); do (\"$MORVALIN\" pic.bmp same.png; echo $?) & done | sort | uniq -c | tr -s ' '",
            dir.path());
        EXPECT_EQ(run.out, " 20 1\n") << "round " << round;
        EXPECT_TRUE(Text(ReadFile(dir / "same.png")) == png) << "round " << round;
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"pic.bmp", "same.png"})) << "round " << round;
        RemoveFile(dir / "same.png");
    }
}

// Outputs that can be written but not replaced by a rename get the finished
// PNG copied in place, as a plain write would give it: a file bind-mounted
// over the output's name (the usual container case), a sticky folder's file
// of another owner that the user may write, and a file with other names. Outputs whose attributes
// can be carried over are still replaced by a rename, with them.
TEST(OutputFiles, WhatCannotBeRenamedOverIsWrittenInPlace) {
    TempDir dir;
    const std::vector<uint8_t> bitmap = BuildBmp(Picture(24, 40, 30, false, 12));
    const std::string png = ExpectedPng(dir, bitmap);
    WriteFile(dir / "pic.bmp", bitmap);
    chmod(dir.path().c_str(), 0755);

    if (RunShell("unshare -m true", dir.path()).exitStatus == 0) {
        WriteFile(dir / "host.png", Bytes("old"));
        WriteFile(dir / "out.png", {});
        const RunResult run = RunShell(
            "unshare -m sh -c 'mount --bind host.png out.png && \"$MORVALIN\" pic.bmp out.png; echo $?'", dir.path());
        EXPECT_EQ(run.out, "1\n") << "a bind mount";
        EXPECT_TRUE(Text(ReadFile(dir / "host.png")) == png) << "a bind mount";
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"host.png", "out.png", "pic.bmp"}));
    }

    if (geteuid() == 0 && RunShell("setpriv --reuid=65534 --regid=65534 --clear-groups true", dir.path()).exitStatus == 0) {
        mkdir((dir / "shared").c_str(), 01777);
        chmod((dir / "shared").c_str(), 01777);
        WriteFile(dir / "shared/out.png", Bytes("old"));
        chmod((dir / "shared/out.png").c_str(), 0666);
        const RunResult run = RunShell(
            "setpriv --reuid=65534 --regid=65534 --clear-groups \"$MORVALIN\" pic.bmp shared/out.png; echo $?",
            dir.path());
        EXPECT_EQ(run.out, "1\n") << "a sticky folder";
        EXPECT_TRUE(Text(ReadFile(dir / "shared/out.png")) == png) << "a sticky folder";
        struct stat st;
        ASSERT_EQ(stat((dir / "shared/out.png").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u) << "still root's file";
        EXPECT_EQ(ListDirectory(dir / "shared"), std::vector<std::string>{"out.png"});
    }

    // A file with another name is written in place: both names see the PNG.
    WriteFile(dir / "linked.png", Bytes("old"));
    ASSERT_EQ(link((dir / "linked.png").c_str(), (dir / "other.png").c_str()), 0);
    const RunResult linked = RunMorvalin({"pic.bmp", "linked.png"}, dir.path());
    EXPECT_EQ(linked.exitStatus, 1);
    EXPECT_TRUE(Text(ReadFile(dir / "linked.png")) == png) << "hard links";
    EXPECT_TRUE(Text(ReadFile(dir / "other.png")) == png) << "hard links";

    // A user attribute goes with the replacing file.
    const std::string tagged = dir / "tagged.png";
    WriteFile(tagged, Bytes("old"));
    if (setxattr(tagged.c_str(), "user.origin", "camera", 6, 0) == 0) {
        struct stat before;
        ASSERT_EQ(stat(tagged.c_str(), &before), 0);
        const RunResult run = RunMorvalin({"pic.bmp", "tagged.png"}, dir.path());
        EXPECT_EQ(run.exitStatus, 1);
        EXPECT_TRUE(Text(ReadFile(tagged)) == png);
        char value[16] = {};
        EXPECT_EQ(getxattr(tagged.c_str(), "user.origin", value, sizeof value), 6);
        EXPECT_STREQ(value, "camera");
        struct stat after;
        ASSERT_EQ(stat(tagged.c_str(), &after), 0);
#ifdef MORVALIN_PLAIN_POSIX
        // Plain POSIX cannot know a file's attributes: it writes in place.
        EXPECT_EQ(after.st_ino, before.st_ino) << "written in place";
#else
        EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename";
#endif
    }
}
