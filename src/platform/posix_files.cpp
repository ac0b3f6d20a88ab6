// The temporary files, the signals held while one has a name it must not
// keep, and the walk of a name to the directory entry it reaches: what the
// output files (posix_output.cpp) and the deletion of the source
// (posix_delete.cpp) share.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "posix_files.h"
#include "posix_system.h"

namespace posix_files {

bool SameInode(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// ---- Named temporary files and the signals that must not leave them behind.

// Only async-signal-safe calls may run in the handler, so the temporary
// file is kept as a directory descriptor and a name in a fixed buffer.
char pendingName[64];
volatile sig_atomic_t pendingDirectory = -1;

void RemovePendingAndReraise(int signalNumber) {
    const int directory = pendingDirectory;
    if (directory >= 0) unlinkat(directory, pendingName, 0);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

// True for a signal that another process can send and whose default action
// ends the process: every one but those ignored or stopping by default,
// SIGKILL and SIGSTOP, and those that report a fault of the program itself
// (left to their default, and to sanitizers' reports).
bool EndsTheProcessByDefault(int signalNumber) {
    switch (signalNumber) {
        case SIGKILL: case SIGSTOP:
        case SIGCHLD: case SIGCONT: case SIGURG: case SIGWINCH:
        case SIGTSTP: case SIGTTIN: case SIGTTOU:
        case SIGSEGV: case SIGBUS: case SIGFPE: case SIGILL: case SIGTRAP: case SIGSYS: case SIGABRT:
            return false;
        default:
            return true;
    }
}

// A handler for every signal that ends the process by default (the
// real-time ones included), so that none leaves a named temporary file. One
// that was ignored when the program started (nohup ignores SIGHUP) stays
// ignored, as does SIGXFSZ.
void InstallRemovalHandlers() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signalNumber = 1; signalNumber < NSIG; ++signalNumber) {
        if (!EndsTheProcessByDefault(signalNumber)) continue;
        struct sigaction current;
        if (sigaction(signalNumber, nullptr, &current) != 0 || current.sa_handler == SIG_IGN)
            continue;
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = RemovePendingAndReraise;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}

sigset_t HoldableSignals() {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, fault);
    return all;
}



void RememberTemporary(int directory, const std::string& name) {
    if (name.size() >= sizeof pendingName) return;
    pendingDirectory = -1;
    std::memcpy(pendingName, name.c_str(), name.size() + 1);
    pendingDirectory = directory;
}

void ForgetTemporary() { pendingDirectory = -1; }

// A name no other file in the directory is likely to have; creation with
// O_EXCL settles the rest.
std::string TemporaryName(unsigned attempt) {
    static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    unsigned long long seed =
        static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        (static_cast<unsigned long long>(getpid()) << 32) ^ (attempt * 0x9E3779B97F4A7C15ull);
    std::string name = ".morvalin-";
    for (int i = 0; i < 6; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        name.push_back(kLetters[(seed >> 33) % (sizeof kLetters - 1)]);
    }
    return name;
}

// Creates a named temporary file in `directory`; its name goes to *name.
int CreateNamedTemporary(int directory, std::string* name) {
    InstallRemovalHandlers();
    for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
        *name = TemporaryName(attempt);
        int fd = openat(directory, name->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            RememberTemporary(directory, *name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Gives the unnamed temporary file `fd` a name in `directory`.
bool NameUnnamedTemporary(int fd, int directory, std::string* name) {
    for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
        *name = TemporaryName(attempt);
        if (LinkUnnamedFile(fd, directory, name->c_str())) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// Opens the directory `dir`, relative to `base`, for use as the base of
// the calls that make the temporary file and move it into place.
int OpenDirectoryAt(int base, const std::string& dir) {
#ifdef O_PATH
    return openat(base, dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
#else
    return openat(base, dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#endif
}

// A path's folder ("." when it names none) and its last name.
void SplitAtLastSlash(const std::string& path, std::string* folder, std::string* last) {
    const size_t slash = path.find_last_of('/');
    *folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    *last = slash == std::string::npos ? path : path.substr(slash + 1);
}

// True when the folder `dir` is the system's, as the kernel's ".." leads up
// from it: /proc or /sys or inside them (descriptor links such as
// /proc/self/fd/0, and /dev/stdin and /dev/fd lead there), or /dev itself and
// its folders on /dev's own file system (devices). Names there are never a
// user's file to delete. A file system mounted under /dev (/dev/shm, a tmpfs
// scripts stage files in) holds ordinary files.
bool InSystemFolder(int dir) {
    struct stat root;
    if (stat("/", &root) != 0) return false;
    struct stat systemFolders[3];
    bool present[3];
    const char* names[3] = {"/proc", "/sys", "/dev"};
    for (int i = 0; i < 3; ++i) present[i] = stat(names[i], &systemFolders[i]) == 0;
    int fd = openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
#ifdef O_PATH
    if (fd < 0) fd = openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
#endif
    struct stat start;
    const bool started = fd >= 0 && fstat(fd, &start) == 0;
    // /dev counts only for folders on its own file system.
    if (started && present[2] && start.st_dev != systemFolders[2].st_dev) present[2] = false;
    bool inside = false;
    for (int depth = 0; started && fd >= 0 && depth < 4096 && !inside; ++depth) {
        struct stat st;
        if (fstat(fd, &st) != 0) break;
        for (int i = 0; i < 3; ++i) inside = inside || (present[i] && SameInode(st, systemFolders[i]));
        if (inside || SameInode(st, root)) break;
        const int up = OpenDirectoryAt(fd, "..");
        close(fd);
        fd = up;
    }
    if (fd >= 0) close(fd);
    return inside;
}


// Where the opened regular file `st` really lives, found by following
// `path` one directory at a time, each opened relative to the one before,
// and each symbolic link by reading it there: no absolute path is built, so
// neither /proc nor the length of the folder's absolute path matters.
// kGone when the name no longer leads to that file (another process removed
// or replaced it since the open).
Located LocateOpenFile(const char* path, const struct stat& st, int* directory, std::string* name,
                       bool* throughSystemFolder) {
    std::string rest = path;
    int base = AT_FDCWD;
    auto release = [&base] {
        if (base != AT_FDCWD) close(base);
    };
    // The kernel's own limit on links followed in one lookup.
    for (int links = 0; links <= 40; ++links) {
        std::string dir;
        std::string last;
        SplitAtLastSlash(rest, &dir, &last);
        if (last.empty() || last == "." || last == "..") break;
        const int fd = OpenDirectoryAt(base, dir);
        release();
        base = fd;
        if (fd < 0) return errno == ENOENT ? Located::kGone : Located::kFailed;
        if (throughSystemFolder != nullptr && !*throughSystemFolder) *throughSystemFolder = InSystemFolder(fd);
        struct stat entry;
        if (fstatat(fd, last.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            const bool gone = errno == ENOENT;
            release();
            return gone ? Located::kGone : Located::kFailed;
        }
        if (S_ISREG(entry.st_mode)) {
            if (!SameInode(entry, st)) break;
            *directory = fd;
            *name = last;
            return Located::kFound;
        }
        if (!S_ISLNK(entry.st_mode)) break;
        std::string target(static_cast<size_t>(entry.st_size > 0 ? entry.st_size : 255) + 1, '\0');
        const ssize_t length = readlinkat(fd, last.c_str(), &target[0], target.size());
        if (length <= 0 || static_cast<size_t>(length) >= target.size()) break;
        target.resize(static_cast<size_t>(length));
        // A link to a deleted file reads as "... (deleted)" and leads nowhere.
        rest = target;
    }
    release();
    return Located::kGone;
}

}  // namespace posix_files
