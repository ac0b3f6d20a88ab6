// The command line where only POSIX systems have the means to test it:
// terminals (a pty) and hard links.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "expected_text.h"
#include "picture_check.h"
#include "run_tool.h"

namespace {

// True when the name exists, as a file or as a link (even a dangling one).
bool NameExists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> Words(const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string word; in >> word;) words.push_back(word);
    return words;
}

}  // namespace

// /d deletes the source's name only while it names the regular file that
// was read, asked once the output is in place.
TEST(CommandLine, DeleteRemovesOnlyTheFileThatWasRead) {
    struct Case {
        const char* name;
        const char* setUp;    // shell commands in a folder holding pic.bmp
        const char* command;  // converts with /d
        const char* gone;     // the name deleted, or ""
        const char* kept;     // names still there afterwards
        const char* output;
    };
    const Case cases[] = {
        // The output is another name of the source's file, written in
        // place: the file read is the output, and its names are kept.
        {"an output hard-linked to the source", "ln pic.bmp alias.png", "\"$MORVALIN\" /d pic.bmp alias.png",
         "", "pic.bmp alias.png", "alias.png"},
        // A link to a pipe names no file that was read.
        {"a link to standard input, fed by a pipe", "ln -s /dev/stdin stdin",
         "cat pic.bmp | \"$MORVALIN\" /d stdin out.png", "", "stdin pic.bmp", "out.png"},
        // A link to the file read goes, as rm removes it; the file stays.
        {"a link to the source", "ln -s pic.bmp link.bmp", "\"$MORVALIN\" /d link.bmp out.png", "link.bmp",
         "pic.bmp", "out.png"},
        {"the source itself", "", "\"$MORVALIN\" /d pic.bmp out.png", "pic.bmp", "", "out.png"},
        // The output is the source's own name, whose file has another name:
        // written in place, and not deleted.
        {"the source as output, with another name", "ln pic.bmp keep.bmp", "\"$MORVALIN\" /d pic.bmp pic.bmp", "",
         "pic.bmp keep.bmp", "pic.bmp"},
    };
    const BmpSpec bitmap = Picture(24, 2, 2, false, 10);
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
        ASSERT_EQ(RunShell(c.setUp, dir.path()).exitStatus, 0) << c.name;
        const RunResult run = RunShell(std::string(c.command) + "; echo $?", dir.path());
        EXPECT_EQ(run.out, "1\n") << c.name;
        if (*c.gone != '\0') {
            EXPECT_FALSE(NameExists(dir / c.gone)) << c.name;
        }
        for (const std::string& kept : Words(c.kept)) EXPECT_TRUE(NameExists(dir / kept)) << c.name << ": " << kept;
        ExpectSamePicture(bitmap, dir / c.output, c.name);
    }
}

// Names of the system's that lead to the file read (standard input
// redirected from it) are never deleted, nor is a link of one's own that
// leads there through a descriptor link; the conversion succeeds.
TEST(CommandLine, DeleteLeavesNamesThatReachTheFileThroughTheSystem) {
    const char* commands[] = {
        "\"$MORVALIN\" /d /dev/stdin out.png < pic.bmp",
        "\"$MORVALIN\" /d /dev/fd/0 out.png < pic.bmp",
        "\"$MORVALIN\" /d /proc/self/fd/0 out.png < pic.bmp",
        "ln -s /proc/self/fd/0 in && \"$MORVALIN\" /d in out.png < pic.bmp",
    };
    const BmpSpec bitmap = Picture(24, 2, 2, false, 14);
    struct stat before;
    ASSERT_EQ(lstat("/dev/stdin", &before), 0) << "this machine has no /dev/stdin";
    for (const char* command : commands) {
        TempDir dir;
        WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
        const RunResult run = RunShell(std::string(command) + "; echo $?", dir.path());
        EXPECT_EQ(run.out, "1\n") << command << ": " << run.err;
        EXPECT_NE(run.err.find(" not deleted: the name is the system's (a descriptor link or a device's folder)\n"),
                  std::string::npos)
            << command << ": " << run.err;
        struct stat after;
        ASSERT_EQ(lstat("/dev/stdin", &after), 0) << command << " deleted /dev/stdin";
        EXPECT_TRUE(NameExists(dir / "pic.bmp")) << command;
        if (std::strstr(command, "ln -s") != nullptr) {
            EXPECT_TRUE(NameExists(dir / "in")) << command;
        }
        ExpectSamePicture(bitmap, dir / "out.png", command);
    }
}

// A file system mounted under /dev (/dev/shm, where scripts stage files)
// holds ordinary files: /d deletes them as anywhere else.
TEST(CommandLine, DeleteRemovesAFileOnAFileSystemUnderDev) {
    struct stat shm;
    struct stat dev;
    if (stat("/dev/shm", &shm) != 0 || stat("/dev", &dev) != 0 || shm.st_dev == dev.st_dev ||
        access("/dev/shm", W_OK) != 0)
        GTEST_SKIP() << "no file system of its own at /dev/shm that this user may write";
    const std::string name = "/dev/shm/morvalin-test-" + std::to_string(getpid()) + ".bmp";
    const BmpSpec bitmap = Picture(24, 2, 2, false, 17);
    WriteFile(name, BuildBmp(bitmap));
    TempDir dir;
    const RunResult run = RunMorvalin({"/d", name, "out.png"}, dir.path());
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_FALSE(NameExists(name));
    RemoveFile(name);
    ExpectSamePicture(bitmap, dir / "out.png", "from /dev/shm");
}

namespace {

bool StraceWorks(const TempDir& dir) {
    return RunShell("strace -o /dev/null -e inject=getppid:error=EPERM true", dir.path()).exitStatus == 0;
}

// strace for the program, with LeakSanitizer off: it cannot work under a tracer.
std::string Traced(const std::string& injection, const std::string& arguments) {
    return "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" strace -f -o /dev/null -e inject=" + injection +
           " \"$MORVALIN\" " + arguments;
}

}  // namespace

// A deletion the system refuses is said on standard error; the conversion
// still succeeded, and standard output stays as the contract has it.
TEST(CommandLine, ADeletionTheSystemRefusesIsSaid) {
    TempDir dir;
    if (!StraceWorks(dir)) GTEST_SKIP() << "strace cannot trace here";
    const BmpSpec bitmap = Picture(24, 2, 2, false, 15);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
#ifdef MORVALIN_PLAIN_POSIX
    // The first rename is the output's, the second moves the source aside.
    const char* refusal = "renameat:error=EROFS:when=2";
#else
    const char* refusal = "renameat2:error=EROFS";
#endif
    const RunResult run = RunShell(Traced(refusal, "/d pic.bmp out.png") + "; echo $?", dir.path());
    EXPECT_EQ(run.out, "1\n");
    EXPECT_EQ(run.err, "morvalin: pic.bmp not deleted: Read-only file system\n");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.png", "pic.bmp"}));
    ExpectSamePicture(bitmap, dir / "out.png", "refused deletion");
}

// The output bind-mounted onto the source is the same file under another
// name: the PNG is written into it, and deleting the source's name, the
// file's only one, would lose both once the mount goes. The source is kept,
// and that is said. Mounting needs a private mount namespace (root).
TEST(CommandLine, DeleteKeepsASourceThatIsTheOutput) {
    TempDir dir;
    const BmpSpec bitmap = Picture(24, 5, 3, false, 16);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    WriteFile(dir / "out.png", {});
    const RunResult run = RunShell(
        "unshare -m sh -c 'mount --bind pic.bmp out.png || exit 99; \"$MORVALIN\" /d pic.bmp out.png; echo $?' "
        "2>&1 | grep -v unshare",
        dir.path());
    if (run.out.find("99") != std::string::npos || run.out.empty()) GTEST_SKIP() << "no bind mount here: " << run.out;
    EXPECT_EQ(run.out, "morvalin: pic.bmp not deleted: it is the output\n1\n");
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.png", "pic.bmp"}));
    ExpectSamePicture(bitmap, dir / "pic.bmp", "written through the mount");
}

// Only the file read is ever deleted: a file renamed onto the source's name
// between the check and the deletion stays. strace holds the deletion's
// first call back, and the rename is made once that call has begun.
TEST(CommandLine, DeleteNeverRemovesAFileRenamedOntoTheName) {
    TempDir dir;
    if (!StraceWorks(dir)) GTEST_SKIP() << "strace cannot trace here";
    const BmpSpec bitmap = Picture(24, 2, 2, false, 16);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    // An output that exists already: no call of the kind held back before
    // the deletion's.
    WriteFile(dir / "out.png", {'o', 'l', 'd'});
    const std::vector<uint8_t> other = {'o', 't', 'h', 'e', 'r'};
    WriteFile(dir / "other", other);
    const RunResult run = RunShell(
        "ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" strace -f -o trace -e trace=unlink,unlinkat,renameat2"
        " -e inject=unlink,unlinkat,renameat2:delay_enter=1000000 \"$MORVALIN\" /d pic.bmp out.png &"
        " for i in $(seq 200); do grep -q 'unlink\\|renameat2' trace 2>/dev/null && break; sleep 0.05; done;"
        " mv other pic.bmp; wait $!; echo $?; rm trace",
        dir.path());
    EXPECT_EQ(run.out, "1\n") << run.err;
    EXPECT_EQ(ReadFile(dir / "pic.bmp"), other);
    EXPECT_EQ(dir.List(), (std::vector<std::string>{"out.png", "pic.bmp"}));
    ExpectSamePicture(bitmap, dir / "out.png", "renamed meanwhile");
}

// An output name that holds a bitmap is replaced only when it is the source
// itself, by whatever name or link; any other bitmap stays as it was.
TEST(CommandLine, ABitmapOutputIsReplacedOnlyWhenItIsTheSource) {
    struct Case {
        const char* name;
        const char* command;  // in a folder holding pic.bmp and other.bmp
        const char* status;
        const char* picture;  // the name holding pic.bmp's PNG, or ""
    };
    const Case cases[] = {
        {"a link to the source", "ln -s pic.bmp link.bmp; \"$MORVALIN\" pic.bmp link.bmp", "1", "pic.bmp"},
        {"standard input read from the output", "\"$MORVALIN\" /dev/stdin pic.bmp < pic.bmp", "1", "pic.bmp"},
        {"a pipe into a bitmap", "cat pic.bmp | \"$MORVALIN\" /dev/stdin other.bmp", "0", ""},
        {"a link to another bitmap", "ln -s other.bmp out.png; \"$MORVALIN\" /d pic.bmp out.png", "0", ""},
    };
    const BmpSpec bitmap = Picture(24, 2, 2, false, 11);
    const std::vector<uint8_t> other = BuildBmp(Picture(8, 2, 2, false, 12));
    for (const Case& c : cases) {
        TempDir dir;
        WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
        WriteFile(dir / "other.bmp", other);
        const RunResult run = RunShell("{ " + std::string(c.command) + "; } > /dev/null; echo $?", dir.path());
        EXPECT_EQ(run.out, std::string(c.status) + "\n") << c.name << ": " << run.err;
        EXPECT_EQ(ReadFile(dir / "other.bmp"), other) << c.name;
        if (*c.picture != '\0') {
            ExpectSamePicture(bitmap, dir / c.picture, c.name);
        } else {
            EXPECT_EQ(ReadFile(dir / "pic.bmp"), BuildBmp(bitmap)) << c.name;
            EXPECT_NE(run.err.find("is a bitmap"), std::string::npos) << c.name << ": " << run.err;
        }
    }
}

// Descriptors the caller closed are not taken by the files the program
// opens: a source opened as descriptor 1 is not the program's standard
// output.
TEST(CommandLine, ClosedStandardDescriptorsAreNotTakenForFiles) {
    const char* commands[] = {
        "\"$MORVALIN\" pic.bmp pic.bmp >&-",
        "\"$MORVALIN\" pic.bmp out.png <&- >&- 2>&-",
        "\"$MORVALIN\" /d pic.bmp out.png 2>&-",
    };
    const BmpSpec bitmap = Picture(24, 3, 2, false, 13);
    for (const char* command : commands) {
        TempDir dir;
        WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
        const RunResult run = RunShell(std::string(command) + "; echo $?", dir.path());
        EXPECT_EQ(run.out, "1\n") << command << ": " << run.err;
        ExpectSamePicture(bitmap, FileExists(dir / "out.png") ? dir / "out.png" : dir / "pic.bmp", command);
    }
}

namespace {

// Everything the terminal `master` receives until the process `pid` ends.
std::string DrainTerminal(int master, pid_t pid) {
    std::string text;
    char buffer[256];
    ssize_t got;
    while ((got = read(master, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    return text;
}

// Runs the program on a terminal with nothing in its environment but
// `environment` and returns what the terminal received, with the terminal's
// carriage returns taken out.
std::string OnATerminal(const TempDir& dir, const std::vector<std::string>& environment,
                        const std::string& source) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return "<no terminal>";
    if (pid == 0) {
        clearenv();
        for (const std::string& entry : environment) putenv(strdup(entry.c_str()));
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        execl(MORVALIN_BINARY, MORVALIN_BINARY, source.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string text = DrainTerminal(master, pid);
    std::string plain;
    for (char c : text)
        if (c != '\r') plain.push_back(c);
    return plain;
}

}  // namespace

TEST(CommandLine, UtfEightTerminalGetsReadableText) {
    TempDir dir;
    // Standard error's English line follows on the same terminal.
    const std::string why = "morvalin: missing.bmp: No such file or directory (read error 1)\n";
    const std::string utf8 = "ReadBmpのエラーです。エラーコード: 1\n見つからないファイル: missing.bmp\n" + why;
    const std::string cp932 = ReadError(1) + NotFound("missing.bmp") + why;
    struct Case {
        std::vector<std::string> environment;
        std::string shown;
    };
    const Case cases[] = {
        {{"LC_ALL=C.UTF-8"}, utf8},
        // Locales this machine may not have generated are known by their names.
        {{"LANG=xx_YY.UTF-8"}, utf8},
        {{"LC_CTYPE=qq_QQ.utf8"}, utf8},
        {{"LANG=zz_ZZ.Utf-8@euro"}, utf8},
        {{"LC_ALL=", "LANG=xx_YY.UTF-8"}, utf8},
        // No locale, or the C locale (a minimal machine's, a container's):
        // today's terminals read UTF-8. Only a locale that names another
        // encoding keeps code page 932.
        {{"LC_ALL=C", "LANG=xx_YY.ISO-8859-1"}, utf8},
        {{"LANG=POSIX"}, utf8},
        {{}, utf8},
        {{"LANG=xx_YY.ISO-8859-1"}, cp932},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& entry : c.environment) label += entry + " ";
        EXPECT_EQ(OnATerminal(dir, c.environment, "missing.bmp"), c.shown) << label;
    }
}

// A name cannot break the message line or send the terminal a command; in a
// pipe it stays the bytes as typed.
TEST(CommandLine, NamesOnATerminalShowTheirControlCharactersEscaped) {
    TempDir dir;
    const std::string name = "a\nb\x1b[2Jc.bmp";
    const std::string why = ": No such file or directory (read error 1)\n";
    EXPECT_EQ(OnATerminal(dir, {"LC_ALL=C.UTF-8"}, name),
              "ReadBmpのエラーです。エラーコード: 1\n見つからないファイル: a\\nb\\x1b[2Jc.bmp\n"
              "morvalin: a\\nb\\x1b[2Jc.bmp" + why);
    EXPECT_EQ(OnATerminal(dir, {"LC_ALL=xx_YY.ISO-8859-1"}, name),
              ReadError(1) + NotFound("a\\nb\\x1b[2Jc.bmp") + "morvalin: a\\nb\\x1b[2Jc.bmp" + why);
    // Without a UTF-8 locale too, C1 controls are escaped.
    EXPECT_EQ(OnATerminal(dir, {"LANG=xx_YY.ISO-8859-1"}, "a\x9b" "2Jb\x9d.bmp"),
              ReadError(1) + NotFound("a\\x9b2Jb\\x9d.bmp") + "morvalin: a\\x9b2Jb\\x9d.bmp" + why);
    EXPECT_EQ(RunMorvalin({name}, dir.path()).out, ReadError(1) + NotFound(name));
}

namespace {

// Runs `script` with sh, standard error (and input) on a terminal, and
// returns what the terminal received.
std::string StderrOnATerminal(const TempDir& dir, const std::string& script) {
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return "<no terminal>";
    if (pid == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        setenv("MORVALIN", MORVALIN_BINARY, 1);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return DrainTerminal(master, pid);
}

}  // namespace

// A conversion still running after a second shows how far it has come on
// standard error when that is a terminal, a few times a second, and erases
// it at the end; standard output gets nothing of it, and nothing is shown
// when standard error is not a terminal. The bitmap arrives through a pipe
// that stalls for two seconds halfway, so that the conversion lasts that
// long on any machine.
TEST(CommandLine, LongConversionsShowTheirProgressOnATerminal) {
    TempDir dir;
    const BmpSpec bitmap = Picture(24, 600, 400, false, 5);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    const std::string slowly = "{ head -c 300000 pic.bmp; sleep 2; tail -c +300001 pic.bmp; } | ";
    const std::string shown = StderrOnATerminal(
        dir, slowly + "\"$MORVALIN\" /dev/stdin out.png > stdout.txt; echo \"status $?\"");
    const size_t first = shown.find("\rmorvalin: ");
    ASSERT_NE(first, std::string::npos) << shown;
    EXPECT_NE(shown.find("%", first), std::string::npos) << shown;
    // Several updates, then blanked, the status on a clean line.
    const size_t last = shown.rfind("\rmorvalin: ");
    EXPECT_GT(last, first) << shown;
    const size_t status = shown.find("status 1");
    ASSERT_NE(status, std::string::npos) << shown;
    const std::string tail = shown.substr(last + 1, status - last - 1);
    EXPECT_NE(tail.find("\r"), std::string::npos) << "erased: " << tail;
    EXPECT_TRUE(ReadFile(dir / "stdout.txt").empty());
    ExpectSamePicture(bitmap, dir / "out.png", "on a terminal");

    const RunResult piped =
        RunShell(slowly + "\"$MORVALIN\" /dev/stdin piped.png 2> stderr.txt; echo $?", dir.path());
    EXPECT_EQ(piped.out, "1\n");
    EXPECT_TRUE(ReadFile(dir / "stderr.txt").empty());
    EXPECT_TRUE(ReadFile(dir / "piped.png") == ReadFile(dir / "out.png"));
}

// The percentage tracks time: counting a row's values costs a fraction of
// writing it, and a count that stops early (a photograph's) leaves only the
// writing to do. Each picture arrives top-down through a pipe that stalls
// for two seconds halfway through its rows; what is shown during the stall
// is the part done then.
TEST(CommandLine, ProgressWeighsThePassesByWhatTheyCost) {
    struct Case {
        const char* name;
        bool fewColours;
        int lowest, highest;  // the percentage shown at the stall
    };
    // Many colours: the count stops in the first rows; about half the rows
    // are written at the stall. Few colours: the count reaches the stall,
    // and counting is about a tenth of the work.
    const Case cases[] = {{"many colours", false, 25, 60}, {"few colours", true, 1, 15}};
    for (const Case& c : cases) {
        TempDir dir;
        BmpSpec bitmap = Picture(24, 600, 400, true, 6);
        if (c.fewColours)
            for (size_t i = 0; i < bitmap.pixels.size(); ++i) bitmap.pixels[i] = 0x102030u * static_cast<uint32_t>(i % 7);
        const std::vector<uint8_t> file = BuildBmp(bitmap);
        WriteFile(dir / "pic.bmp", file);
        const std::string half = std::to_string(file.size() / 2);
        const std::string rest = std::to_string(file.size() / 2 + 1);
        const std::string shown = StderrOnATerminal(dir, "{ head -c " + half + " pic.bmp; sleep 2; tail -c +" + rest +
                                                             " pic.bmp; } | \"$MORVALIN\" /dev/stdin out.png");
        // The first value is shown a second in, while the pipe stalls.
        const size_t first = shown.find("\rmorvalin: ");
        ASSERT_NE(first, std::string::npos) << c.name << ": " << shown;
        const int percent = std::atoi(shown.c_str() + first + 11);
        EXPECT_GE(percent, c.lowest) << c.name << ": " << shown;
        EXPECT_LE(percent, c.highest) << c.name << ": " << shown;
        ExpectSamePicture(bitmap, dir / "out.png", c.name);
    }
}

// A full disk is said in the system's words, with the output's name.
TEST(CommandLine, AFullDiskIsSaidAsSuch) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full here";
    TempDir dir;
    WriteFile(dir / "pic.bmp", BuildBmp(Picture(24, 40, 30, false, 3)));
    const RunResult run = RunMorvalin({"pic.bmp", "/dev/full"}, dir.path());
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, WriteError(999));
    EXPECT_NE(run.err.find("morvalin: /dev/full: No space left on device (write error 999)\n"), std::string::npos)
        << run.err;
}
