// Runs the real program and manages the files around it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

// What the program writes: code page 932 where no UTF-8 locale is set. A
// failed assertion shows it as the bytes and as the text they stand for.
struct ProgramText : std::string {
    ProgramText() = default;
    ProgramText(std::string text) : std::string(std::move(text)) {}
    ProgramText(const char* text) : std::string(text) {}
};
void PrintTo(const ProgramText& text, std::ostream* out);

// `text` read as code page 932 (or as UTF-8, where it is valid UTF-8), in
// UTF-8; empty when it is neither.
std::string TextAsUtf8(const std::string& text);

struct RunResult {
    int exitStatus = -1;  // -1 when the program died from a signal
    int signal = 0;
    ProgramText out;      // standard output, byte for byte
    std::string err;
};

// Runs the program with `args` in directory `cwd`, with a C locale. On
// POSIX systems that is the checked build of the program
// (checked_main.cpp), where a stream of the threads that is not kept fails
// the conversion; on Windows, morvalin.exe itself.
RunResult RunMorvalin(const std::vector<std::string>& args, const std::string& cwd);

// Runs `script` with /bin/sh in `cwd`, with a C locale, the checked program's
// path in $MORVALIN and build/morvalin's in $MORVALIN_AS_SHIPPED, capturing
// what the script writes, byte for byte.
RunResult RunShell(const std::string& script, const std::string& cwd);

struct StartOptions {
    std::vector<std::string> environment;  // extra NAME=VALUE entries
    std::vector<int> ignoredSignals;       // ignored when the program starts
    long fileSizeLimit = -1;               // bytes, as `ulimit -f` sets it
};

// Starts the program (as RunMorvalin runs it) with `args` in `cwd` without waiting for it; its
// output goes to /dev/null (NUL on Windows, where only the default options
// apply). Returns the process id, or -1 when it could not be started.
int StartMorvalin(const std::vector<std::string>& args, const std::string& cwd,
                  const StartOptions& options = StartOptions());

// Waits for process `pid` and describes how it ended.
RunResult WaitFor(int pid);

#ifndef _WIN32
// Waits until process `pid` has written its first bytes (Linux's /proc
// tells): it is then inside the PNG write. False when it ended first or
// never got there.
bool WaitUntilWriting(int pid);
#endif

// A fresh directory, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    // Names of the entries, sorted, without "." and "..".
    std::vector<std::string> List() const;

private:
    std::string path_;
};

// What a text-mode program writes for a line feed here: "\n", or "\r\n" on
// Windows.
const char* LineEnd();

// Names of the entries of `path`, sorted, without "." and "..".
std::vector<std::string> ListDirectory(const std::string& path);

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadFile(const std::string& path);
bool FileExists(const std::string& path);
// A new directory (mode 0777 less the umask on POSIX); false when it could not be made.
bool MakeDirectory(const std::string& path);
// Removes a file if it is there.
void RemoveFile(const std::string& path);
