// Everything that differs between operating systems lives here: path
// separators, the terminal, signals, and the way files are opened and an
// output written safely. The rest of the program is portable C++.
//
// Whether a path may be followed, read, written or replaced is decided by
// opening it, under the kernel's own rules. Where the program must know
// which directory entry a name reaches (to replace or delete exactly that
// one), it walks the name a directory at a time, each opened relative to the
// one before, and reads each link there, up to the kernel's own limit of 40:
// the kernel still decides every step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

// Called once at start-up. Signals the caller chose to ignore stay ignored;
// a write beyond the file-size limit fails like a full disk instead of
// killing the program.
void PrepareProcess();

// "/" on POSIX; "/", "\" and a drive's ":" on Windows, where each ends a
// path component. On POSIX a backslash is an ordinary file-name character.
bool IsPathSeparator(char c);

bool StdoutIsTerminal();
// A console on Windows.
bool StderrIsTerminal();

// The processors this process may run on (its affinity, so `taskset` and
// `start /affinity` limit it); at least 1.
unsigned AvailableProcessors();

// Windows: "\" and a drive's ":" end a path component too, and the program
// comes in a zip with its manual as a text file beside it. The help a
// reader is given differs with it.
#ifdef _WIN32
constexpr bool kWindowsSystem = true;
#else
constexpr bool kWindowsSystem = false;
#endif

// True when standard output is a terminal whose locale uses UTF-8, so that
// messages can be shown in a form a person can read there.
bool StdoutIsUtf8Terminal();

// The same for standard error, where the English notes go.
bool StderrIsUtf8Terminal();

// Writes `text` (UTF-8) to `out` when `out` is a console that takes text in
// its own form (Windows consoles take UTF-16) and returns true; false when the
// bytes are to be written as they are.
bool WriteToConsole(FILE* out, const std::string& text);

// A name (UTF-8 on Windows, bytes as typed on POSIX) as it is to appear in a
// message of the given encoding: on Windows a code page 932 message shows it
// in code page 932, "?" for what that lacks; on POSIX it is left alone.
std::string NameForMessage(const std::string& name, bool utf8);

// True when deleting the name `source` would delete the output `output`:
// both lead to one directory entry (the output's name may reach it through
// links). Two hard links to one file are two entries: deleting one leaves
// the other.
bool DeletingSourceRemovesOutput(const char* source, const char* output);

// Opens a source for reading in binary mode: nullptr when it cannot be read
// as a file (missing, not permitted, a directory).
FILE* OpenSource(const char* path);

// Which file an open file is: device and inode, or volume and file index.
// `regular` is false for pipes, terminals and devices: no name may be
// deleted on their account.
struct FileIdentity {
    uint64_t volume = 0;
    uint64_t file = 0;
    bool regular = false;
};
FileIdentity IdentifyOpenFile(FILE* file);

// "-": standard input as a source, standard output as an output, as Unix
// tools take it ("./-" names a file of that name).
inline bool IsStandardStreamName(const char* path) { return path[0] == '-' && path[1] == '\0'; }

// What became of the source's name that /d asked to delete.
enum SourceDeletion {
    SOURCE_DELETED,  // the name is gone
    SOURCE_LEFT,     // left alone on purpose: it names nothing that was read; `reason` says why
    SOURCE_REFUSED,  // the system refused the deletion; `reason` says why
};

// Deletes the name `path` only while it still names the regular file `read`:
// the file itself, or a symbolic link to it (the link goes, as rm removes
// it; the file stays). Anything else under that name now (another file, a
// link elsewhere, a pipe's /dev/stdin) is left alone, as is any name that
// reaches the file through a descriptor link or lies in a folder of the
// system's (/dev/stdin, /dev/fd/0, /proc/self/fd/0, devices; not a file
// system mounted under /dev, such as /dev/shm). The name checked is the one
// deleted, whatever is renamed onto it meanwhile.
SourceDeletion DeleteSourceIfUnchanged(const char* path, const FileIdentity& read, std::string* reason);

// Reads up to `count` bytes from the start of the regular file `path` leads
// to (links followed, as a write to it would follow them), as this user may
// read it, and says which file that is. False when the name leads to no
// regular file this user can read (missing, not permitted, a directory): of
// such a name nothing is known. Pipes, terminals and devices are opened
// without waiting and never read.
bool ReadRegularFileStart(const char* path, unsigned char* bytes, size_t count, size_t* got,
                          FileIdentity* identity);

// True when `file` can move to any position (a file on disk; not a pipe or
// a terminal).
bool SourceCanSeek(FILE* file);

// Moves `file` to `position` from its start; false when that failed.
bool SeekSource(FILE* file, uint64_t position);

// The size of a source that can seek, as its end says; the read position is
// then at that end.
bool SourceSize(FILE* file, uint64_t* size);

// An output file that only appears under its name once it is complete.
//
// A regular file is written to a temporary file in its real directory (found
// from the opened file, so links are followed by the kernel's rules) and,
// once complete, either renamed over it or copied into it: renamed only
// where the new file can be made the same as the old one in all but its
// bytes. Where the system allows, the temporary file has no name until then,
// so no death of the process can leave it behind. Anything else (a pipe,
// terminal, device, socket, a file already deleted, or the process's own
// standard output) is written directly, at the position it is at.
// doc/output-files.md tells each step: what it leaves if the process dies
// there, which signals are held, what a failure reports.
enum OutputStrategy {
    OUTPUT_DIRECT,          // written where it goes; cannot be taken back
    OUTPUT_RENAME_UNNAMED,  // an unnamed temporary, named and renamed over the output when complete
    OUTPUT_RENAME_NAMED,    // a named temporary (.morvalin-XXXXXX), renamed over the output when complete
    OUTPUT_IN_PLACE,        // a temporary whose content is copied over the existing file when complete
};

// Each system's own record of an output being written.
struct OutputState;
struct OutputStateDeleter {
    void operator()(OutputState* state) const;
};

struct OutputFile {
    FILE* file = nullptr;  // where the PNG goes
    OutputStrategy strategy = OUTPUT_DIRECT;
    // Once committed: the file that holds the PNG under the output's name
    // (a new file, or the old one written in place); not regular when
    // unknown.
    FileIdentity written;
    std::unique_ptr<OutputState, OutputStateDeleter> state;  // the platform's
};

// Opens the output for writing; 0 when a plain open for writing would be
// refused (missing directory, permission, a directory, a link the kernel will
// not follow, a name too long...) or no temporary file can be made beside it.
// A file the open had to create is removed again at once; the finished PNG
// takes its place.
[[nodiscard]] int OpenOutput(const char* path, OutputFile* output);

// Flushes and closes the file and moves it into place. 0 when any of that
// failed (a full disk shows up here); nothing is then left behind.
[[nodiscard]] int CommitOutput(OutputFile* output);

// Closes the file and drops the temporary file, leaving the target as it was.
void DiscardOutput(OutputFile* output);

// True when the output is a temporary file until committed, so that what
// was written can still be taken back; false for an output written directly.
bool OutputCanBeRewritten(const OutputFile* output);

// Empties an output that is not yet in place (a temporary file) so that it
// can be written again from its start; false for an output written
// directly, whose bytes have already gone where they go.
[[nodiscard]] bool RewindOutput(OutputFile* output);

// A thread started with a stack of its own size, so that neither a small
// stack limit of the process nor a large one changes what a thread has.
struct PlatformThread;

constexpr size_t kThreadStackBytes = 1024 * 1024;

// Runs `run(context)` on a new thread; nullptr when the system cannot start
// one (the caller then does the work itself).
PlatformThread* StartThread(void (*run)(void* context), void* context);

// Waits for the thread to end and frees it.
void JoinThread(PlatformThread* thread);

// True when the system would give this process `bytes` more of address
// space now (a limit such as `ulimit -v` refuses what is past it). Asked by
// reserving that much and giving it back, nothing touched.
bool AddressSpaceLeftFor(size_t bytes);

// The memory this process may still fill before the limit of its control
// group (Linux's cgroup v2 memory.max or v1 memory.limit_in_bytes, its own
// or an enclosing group's) is reached, where going past it gets the process
// killed instead of refused: the limit less what the group uses, pages of
// files (which the kernel takes back first) not counted. SIZE_MAX where no
// such limit is set or known.
size_t MemoryLeftInControlGroup();
