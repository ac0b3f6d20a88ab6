/*
 * Starts the program or a shell script in a child process and reports how it ended, with the files
 * and directories tests need around it. RunMorvalin and RunShell go through RunCaptured, which
 * forks, waits with WaitFor and reads back the output; StartMorvalin leaves the waiting to its
 * caller. Environment, directory, signals and limits are changed in the child between fork and
 * exec, so the test process keeps its own.
 */
#include "run_tool.h"

#include <fcntl.h>
#include <iconv.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

std::string Slurp(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    return text;
}

}  // namespace

namespace {

void SetTestEnvironment() { setenv("LC_ALL", "C", 1); }

// Every run is of the checked program, which treats a conversion the
// threads' stream had to leave to libpng as a failure, so that no test
// passes on the fallback.
[[noreturn]] void ExecMorvalin(const std::vector<std::string>& args) {
    SetTestEnvironment();
    std::vector<char*> argv;
    std::string binary = MORVALIN_CHECKED_BINARY;
    argv.push_back(binary.data());
    // execv takes writable strings, hence the copies. argv points into them, so the vector must
    // not change once the pointers are taken.
    std::vector<std::string> copies = args;
    for (std::string& a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    // Reached only when execv failed. _exit skips the exit handlers and stream buffers copied from
    // the test process, which would otherwise run or be written twice.
    _exit(127);
}

}  // namespace

int StartMorvalin(const std::vector<std::string>& args, const std::string& cwd,
                  const StartOptions& options) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        if (null < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(null, 1);
        dup2(null, 2);
        for (const std::string& entry : options.environment) putenv(strdup(entry.c_str()));
        // An ignored signal stays ignored across execv, so the program starts with it that way.
        for (int signalNumber : options.ignoredSignals) signal(signalNumber, SIG_IGN);
        // A signal that dumps core must not leave a core file among the files checked.
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        // A negative limit leaves the inherited one. Writing past the limit raises SIGXFSZ, or
        // fails with EFBIG where that signal is ignored.
        if (options.fileSizeLimit >= 0) {
            const struct rlimit limit = {static_cast<rlim_t>(options.fileSizeLimit),
                                         static_cast<rlim_t>(options.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        ExecMorvalin(args);
    }
    return pid;
}

// Reaps the child, so it can be called once for a pid. After a signal exitStatus stays -1; out and
// err stay empty, for RunCaptured to fill.
RunResult WaitFor(int pid) {
    RunResult result;
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

namespace {

// Runs `exec` in a child whose standard output and error go to files
// outside `cwd` (a test may make `cwd` read-only), and collects both.
template <typename Exec>
RunResult RunCaptured(const std::string& cwd, Exec exec) {
    // Files rather than pipes, since the output is read only after the child has ended: a full
    // pipe would block the child while the parent waits for it.
    char outPath[] = "/tmp/morvalin-stdout-XXXXXX";
    char errPath[] = "/tmp/morvalin-stderr-XXXXXX";
    int out = mkstemp(outPath);
    int err = mkstemp(errPath);
    pid_t pid = fork();
    if (pid == 0) {
        if (out < 0 || err < 0 || chdir(cwd.c_str()) != 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        // `exec` must not return, or the child would go on as a second copy of the tests. Both
        // callers' functions end in _exit.
        exec();
    }
    RunResult result = WaitFor(pid);
    // The child's descriptors share their file offset with these, which therefore stand where the
    // child stopped writing. Without going back to the start, Slurp would read nothing.
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    result.out = Slurp(out);
    result.err = Slurp(err);
    close(out);
    close(err);
    unlink(outPath);
    unlink(errPath);
    return result;
}

}  // namespace

RunResult RunMorvalin(const std::vector<std::string>& args, const std::string& cwd) {
    return RunCaptured(cwd, [&] { ExecMorvalin(args); });
}

RunResult RunShell(const std::string& script, const std::string& cwd) {
    return RunCaptured(cwd, [&] {
        SetTestEnvironment();
        setenv("MORVALIN", MORVALIN_CHECKED_BINARY, 1);
        setenv("MORVALIN_AS_SHIPPED", MORVALIN_BINARY, 1);
        execl("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    });
}

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/morvalin-test-XXXXXX";
    // mkdtemp writes the final name over the X's, so it needs a writable buffer with its own
    // terminating zero.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // Permissions come back first, since a directory a test made read-only could not be emptied.
    std::string command = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) {
        // Leftovers in the temporary directory are harmless.
    }
}

std::vector<std::string> TempDir::List() const { return ListDirectory(path_); }

const char* LineEnd() { return "\n"; }

std::string TextAsUtf8(const std::string& text) {
    iconv_t convert = iconv_open("UTF-8", "CP932");
    if (convert == reinterpret_cast<iconv_t>(-1)) return std::string();
    std::string in = text;
    // Room for four bytes out per byte in, more than the conversion needs: a one-byte katakana
    // becomes three bytes. Two input bytes get 24, and the unused tail is cut off below.
    std::string out(4 * text.size() + 16, '\0');
    char* from = &in[0];
    size_t fromLeft = in.size();
    char* to = &out[0];
    size_t toLeft = out.size();
    const size_t converted = iconv(convert, &from, &fromLeft, &to, &toLeft);
    iconv_close(convert);
    if (converted == static_cast<size_t>(-1)) return std::string();
    out.resize(out.size() - toLeft);
    return out;
}

bool WaitUntilWriting(int pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/io";
    // 50000 polls with 200 microseconds between them: it gives up after 10 seconds or a little
    // more.
    for (int poll = 0; poll < 50000; ++poll) {
        std::ifstream io(path);
        std::string key;
        long long value = 0;
        bool seen = false;
        while (io >> key >> value) {
            // wchar counts the bytes the process has passed to write calls, whether or not they
            // have reached the disk.
            if (key == "wchar:") {
                seen = true;
                if (value > 0) return true;
            }
        }
        // No such line means the process's entry is gone or cannot be read, so waiting longer is
        // no use.
        if (!seen) return false;
        usleep(200);
    }
    return false;
}
