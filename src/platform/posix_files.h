// What the POSIX platform's output files and its deletion of the source
// share: the temporary files, the signals held while one has a name it must
// not keep, and the walk of a name to the directory entry it reaches.
// Internal to src/platform.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>

namespace posix_files {

bool SameInode(const struct stat& a, const struct stat& b);

// Every signal that can be held and that does not report a fault of the
// program itself.
sigset_t HoldableSignals();

// Holds back every signal that can be held and that does not report a fault
// of the program itself, for the few calls that would otherwise leave a
// name behind when interrupted; they are delivered when the hold ends.
class SignalHold {
public:
    SignalHold() {
        const sigset_t all = HoldableSignals();
        held_ = pthread_sigmask(SIG_BLOCK, &all, &previous_) == 0;
    }
    ~SignalHold() { Release(); }
    void Release() {
        if (held_) pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
        held_ = false;
    }
    SignalHold(const SignalHold&) = delete;
    SignalHold& operator=(const SignalHold&) = delete;

private:
    sigset_t previous_;
    bool held_ = false;
};

// The named temporary file a signal must remove, and that it need not any
// more.
void RememberTemporary(int directory, const std::string& name);
void ForgetTemporary();

// A name no other file in the directory is likely to have; of the names
// tried, one in kNameAttempts is free where any is.
std::string TemporaryName(unsigned attempt);
constexpr unsigned kNameAttempts = 100;

// A named temporary file in `directory` (its name to *name), readable too
// so that its content can be copied in place, and the name given to an
// unnamed one (OpenUnnamedFile); -1 or false on failure.
int CreateNamedTemporary(int directory, std::string* name);
bool NameUnnamedTemporary(int fd, int directory, std::string* name);

// Opens the directory `dir` relative to `base`, as the base of the calls
// made in it.
int OpenDirectoryAt(int base, const std::string& dir);

// A path's folder ("." when it names none) and its last name.
void SplitAtLastSlash(const std::string& path, std::string* folder, std::string* last);

// Whether the folder `dir` is the system's, as the kernel's ".." leads up
// from it (posix_files.cpp says which).
bool InSystemFolder(int dir);

enum class Located { kFound, kGone, kFailed };

// Where the opened regular file `st` really lives, found by walking `path`
// a directory at a time (posix_files.cpp).
Located LocateOpenFile(const char* path, const struct stat& st, int* directory, std::string* name,
                       bool* throughSystemFolder = nullptr);

}  // namespace posix_files
