// Signals and limits during the write: whatever ends the program, the folder
// holds only what was there before or the finished PNG. Runs on Linux, whose
// /proc tells when the program has begun writing.
// POSIX only: signals, ulimit -f and /proc.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bmp_builder.h"
#include "expected_text.h"
#include "picture_check.h"
#include "png_read.h"
#include "run_tool.h"

namespace {

// How the temporary file is made: without a name where the system allows,
// or named, as on file systems that refuse unnamed ones (made so by a
// preloaded library, which a sanitizer's runtime must be told comes first).
struct Mode {
    const char* name;
    std::vector<std::string> environment;
};
std::vector<Mode> Modes() {
    const char* asan = std::getenv("ASAN_OPTIONS");
    return {{"unnamed temporary", {}},
            {"named temporary",
             {"LD_PRELOAD=" MORVALIN_NO_UNNAMED_FILE_SHIM,
              std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":verify_asan_link_order=0"}}};
}

// A picture of many colours, whose compression takes long enough to be
// caught in the middle.
void WriteNoise(const TempDir& dir) {
    static const std::vector<uint8_t> noise = BuildBmp(Picture(24, 2000, 1500, false, 77));
    WriteFile(dir / "noise.bmp", noise);
}

}  // namespace

TEST(Signals, DeathDuringTheWriteLeavesOnlyTheSource) {
    int caught = 0;
    for (const Mode& mode : Modes()) {
        // The common ones, and some of those a list is likely to miss.
        std::vector<int> signals = {SIGTERM, SIGINT,   SIGHUP, SIGQUIT, SIGPIPE,      SIGALRM,
                                    SIGUSR1, SIGPOLL, SIGPWR, SIGPROF, SIGRTMIN + 3, SIGRTMAX};
        // Nothing can remove a named file after SIGKILL; an unnamed one needs nothing.
#ifndef MORVALIN_PLAIN_POSIX
        if (mode.environment.empty()) signals.push_back(SIGKILL);
#endif
        for (int signalNumber : signals) {
            const std::string label = std::string(mode.name) + ", signal " + std::to_string(signalNumber);
            TempDir dir;
            WriteNoise(dir);
            StartOptions options;
            options.environment = mode.environment;
            const int pid = StartMorvalin({"noise.bmp"}, dir.path(), options);
            const bool writing = WaitUntilWriting(pid);
            if (writing) kill(pid, signalNumber);
            RunResult run = WaitFor(pid);
            if (!writing || run.signal == 0) continue;  // finished before the signal
            ++caught;
            EXPECT_EQ(run.signal, signalNumber) << label;
            EXPECT_EQ(dir.List(), std::vector<std::string>{"noise.bmp"}) << label;
        }
    }
    if (caught == 0) GTEST_SKIP() << "every conversion ended before it could be interrupted";
}

// Signals ignored by the caller (nohup ignores SIGHUP) stay ignored, and
// SIGXFSZ is the program's own to ignore: the conversion finishes.
TEST(Signals, IgnoredSignalsDoNotStopTheConversion) {
    for (const Mode& mode : Modes()) {
        struct Case {
            std::vector<int> ignored;
            int sent;
        };
        const Case cases[] = {{{SIGHUP}, SIGHUP}, {{SIGINT, SIGTERM}, SIGTERM}, {{}, SIGXFSZ}};
        for (const Case& c : cases) {
            const std::string label = std::string(mode.name) + ", signal " + std::to_string(c.sent);
            TempDir dir;
            WriteNoise(dir);
            StartOptions options;
            options.environment = mode.environment;
            options.ignoredSignals = c.ignored;
            const int pid = StartMorvalin({"noise.bmp"}, dir.path(), options);
            if (WaitUntilWriting(pid)) kill(pid, c.sent);
            RunResult run = WaitFor(pid);
            EXPECT_EQ(run.signal, 0) << label;
            EXPECT_EQ(run.exitStatus, 1) << label;
            EXPECT_EQ(dir.List(), (std::vector<std::string>{"noise.bmp", "noise.png"})) << label;
            EXPECT_TRUE(ReadPng(dir / "noise.png").ok) << label;
        }
    }
}

// A write beyond `ulimit -f` fails like a full disk, and leaves nothing.
TEST(Signals, FileSizeLimitIsAFailedWrite) {
    for (const Mode& mode : Modes()) {
        TempDir dir;
        WriteNoise(dir);
        WriteFile(dir / "noise.png", {'o', 'l', 'd'});
        std::string script = "ulimit -f 100; ";
        for (const std::string& entry : mode.environment) script += "export " + entry + "; ";
        RunResult run = RunShell(script + "\"$MORVALIN\" noise.bmp", dir.path());
        EXPECT_EQ(run.signal, 0) << mode.name;
        EXPECT_EQ(run.exitStatus, 0) << mode.name;
        EXPECT_EQ(run.out, WriteError(999)) << mode.name;
        EXPECT_EQ(ReadFile(dir / "noise.png"), (std::vector<uint8_t>{'o', 'l', 'd'})) << mode.name;
        EXPECT_EQ(dir.List(), (std::vector<std::string>{"noise.bmp", "noise.png"})) << mode.name;
    }
}

// A termination signal that arrives in the few calls that give a name to a
// file (the placeholder a new output's open creates, until it is removed;
// the finished temporary file, from its link until its rename) waits until
// they are done: it never leaves that name behind. The calls are slowed
// down with strace so that the signal lands inside them.
TEST(Signals, ASignalInsideTheCommitLeavesNoName) {
    TempDir dir;
    if (RunShell("strace -o /dev/null -e inject=getppid:delay_exit=1 true", dir.path()).exitStatus != 0)
        GTEST_SKIP() << "strace cannot trace here";
    const BmpSpec bitmap = Picture(24, 40, 30, false, 12);
    WriteFile(dir / "pic.bmp", BuildBmp(bitmap));
    struct Case {
        const char* slowed;  // the call held up for 1.5 s, the signal sent after 0.5 s
        const char* left;    // what the folder holds after the signal
    };
    const Case cases[] = {
        // The finished file is linked, not yet renamed: the signal comes after
        // the rename, and finds the PNG in place.
        {"linkat:delay_exit=1500000", "out.png pic.bmp"},
        // The placeholder of a new output exists until this call removes it.
        {"unlinkat:delay_enter=1500000:when=1", "pic.bmp"},
    };
    // The traced program writes its process id's parent (strace) first.
    const std::string tracer = "echo $$ > tracer.pid; ASAN_OPTIONS=\"${ASAN_OPTIONS:-}:detect_leaks=0\" "
                               "exec strace -o /dev/null -e inject=\"$1\" \"$MORVALIN\" pic.bmp out.png\n";
    WriteFile(dir / "traced.sh", std::vector<uint8_t>(tracer.begin(), tracer.end()));
    // With standard error on a terminal the program has a second thread (the
    // progress display): the signal must not reach the program through it.
    for (const bool terminal : {false, true}) {
        for (const Case& c : cases) {
            const std::string label = std::string(c.slowed) + (terminal ? ", standard error on a terminal" : "");
            RemoveFile(dir / "out.png");
            const std::string run = "sh traced.sh '" + std::string(c.slowed) + "'";
            const RunResult result = RunShell(
                (terminal ? "script -qec \"" + run + "\" /dev/null > /dev/null" : run) +
                    " & sleep 0.6; kill -TERM $(pgrep -P $(cat tracer.pid)); wait; "
                    "rm tracer.pid; ls -A | grep -v traced.sh | tr '\\n' ' '",
                dir.path());
            EXPECT_EQ(result.out, std::string(c.left) + " ") << label;
            if (FileExists(dir / "out.png")) ExpectSamePicture(bitmap, dir / "out.png", label);
        }
    }
}
