// POSIX: deleting the source's name, only while it names the file read.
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

#include "platform.h"
#include "posix_files.h"
#include "posix_system.h"

using namespace posix_files;

// ---- Deleting the source.

namespace {

// Moves the entry `name` of `dir` to a new private name there, in one step
// that fails rather than replace anything.
bool MoveAside(int dir, const std::string& name, std::string* aside) {
    for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
        *aside = TemporaryName(attempt);
        if (RenameWithoutReplacing(dir, name.c_str(), aside->c_str()) == 0) return true;
        if (errno == EEXIST) continue;
        if (errno != EINVAL) return false;
        // A file system without RENAME_NOREPLACE: the private name is one
        // no file had a moment ago.
        struct stat st;
        if (fstatat(dir, aside->c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
        if (renameat(dir, name.c_str(), dir, aside->c_str()) == 0) return true;
        return false;
    }
    errno = EEXIST;
    return false;
}

// Gives the entry moved aside its name back, unless another file took that
// name meanwhile: then it keeps its private name rather than replace one.
void PutBack(int dir, const std::string& aside, const std::string& name) {
    if (RenameWithoutReplacing(dir, aside.c_str(), name.c_str()) == 0) return;
    if (errno == EINVAL && linkat(dir, aside.c_str(), dir, name.c_str(), 0) == 0)
        unlinkat(dir, aside.c_str(), 0);
}

}  // namespace

SourceDeletion DeleteSourceIfUnchanged(const char* path, const FileIdentity& read, std::string* reason) {
    if (!read.regular) {
        *reason = "it is not a file (a pipe or a device)";
        return SOURCE_LEFT;
    }
    struct stat file = {};
    file.st_dev = static_cast<dev_t>(read.volume);
    file.st_ino = static_cast<ino_t>(read.file);
    // The name must lead to the file read, and not through a descriptor link
    // or any name of the system's (/dev/stdin, /dev/fd/0, /proc/self/fd/0).
    int located = -1;
    std::string locatedName;
    bool throughSystemFolder = false;
    if (LocateOpenFile(path, file, &located, &locatedName, &throughSystemFolder) != Located::kFound) {
        *reason = "its name no longer leads to the file read";
        return SOURCE_LEFT;
    }
    close(located);
    if (throughSystemFolder) {
        *reason = "the name is the system's (a descriptor link or a device's folder)";
        return SOURCE_LEFT;
    }

    std::string folder;
    std::string last;
    SplitAtLastSlash(path, &folder, &last);
    const int dir = OpenDirectoryAt(AT_FDCWD, folder);
    if (dir < 0) {
        *reason = std::strerror(errno);
        return SOURCE_REFUSED;
    }
    // What is checked is what is deleted: the name is first moved aside to
    // a private one, so that a file renamed onto it meanwhile cannot be
    // taken for the source; signals are held so that none leaves the name
    // aside.
    SignalHold hold;
    std::string aside;
    if (!MoveAside(dir, last, &aside)) {
        const int error = errno;
        close(dir);
        *reason = error == ENOENT ? "its name no longer leads to the file read" : std::strerror(error);
        return error == ENOENT ? SOURCE_LEFT : SOURCE_REFUSED;
    }
    struct stat entry;
    struct stat target;
    bool same = fstatat(dir, aside.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0;
    if (same && S_ISLNK(entry.st_mode))
        same = fstatat(dir, aside.c_str(), &target, 0) == 0 && S_ISREG(target.st_mode) && SameInode(target, file);
    else
        same = same && S_ISREG(entry.st_mode) && SameInode(entry, file);
    SourceDeletion result = SOURCE_LEFT;
    if (same && unlinkat(dir, aside.c_str(), 0) == 0) {
        result = SOURCE_DELETED;
    } else {
        const int error = errno;
        PutBack(dir, aside, last);
        *reason = same ? std::strerror(error) : "its name now holds another file";
        if (same) result = SOURCE_REFUSED;
    }
    close(dir);
    return result;
}

bool DeletingSourceRemovesOutput(const char* source, const char* output) {
    // The source's own entry: its folder and last name, a link not followed.
    std::string folder;
    std::string last;
    SplitAtLastSlash(source, &folder, &last);
    const int sourceFolder = OpenDirectoryAt(AT_FDCWD, folder);
    if (sourceFolder < 0) return false;
    struct stat sourceFolderStat;
    const bool haveSource = fstat(sourceFolder, &sourceFolderStat) == 0;
    close(sourceFolder);
    // The entry the output's name leads to, links followed.
    struct stat target;
    if (!haveSource || stat(output, &target) != 0 || !S_ISREG(target.st_mode)) return false;
    int outputFolder = -1;
    std::string outputName;
    if (LocateOpenFile(output, target, &outputFolder, &outputName) != Located::kFound) return false;
    struct stat outputFolderStat;
    const bool same = fstat(outputFolder, &outputFolderStat) == 0 && SameInode(outputFolderStat, sourceFolderStat) &&
                      outputName == last;
    close(outputFolder);
    return same;
}

