// Plain POSIX forms of what POSIX leaves to each system (posix_system.h):
// where the standard has no such thing, the system "cannot", and the rules
// in platform_posix.cpp take the safe way (a named temporary file, a copy
// in place where a replacement's attributes cannot be known).
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "platform.h"
#include "posix_system.h"

// ---- processors

unsigned ProcessorsOfThisProcess() { return 0; }

// ---- memory

// POSIX has no control groups.
size_t MemoryLeftInControlGroup() { return SIZE_MAX; }

// POSIX leaves the heap's workings to the C library.
void KeepMidSizedBlocksInTheHeap() {}

// ---- files

int OpenUnnamedFile(int) {
    errno = EOPNOTSUPP;
    return -1;
}

bool LinkUnnamedFile(int, int, const char*) { return false; }

int ReserveFileRoom(int fd, off_t length) {
    const int error = posix_fallocate(fd, 0, length);
    if (error == EOPNOTSUPP || error == ENOSYS || error == ENODEV || error == EINVAL || error == EBADF)
        return EOPNOTSUPP;
    return error;
}

int RenameWithoutReplacing(int, const char*, const char*) {
    errno = EINVAL;
    return -1;
}

// ---- attributes

// A process's own record lock: the writer holds one file open at a time.
bool LockWholeFileForWriting(int fd) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    int result;
    do {
        result = fcntl(fd, F_SETLKW, &whole);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool ListFileAttributes(int, std::vector<std::string>* names) {
    names->clear();
    return false;
}

bool CopyFileAttribute(int, int, const std::string&) { return false; }

bool RemoveFileAttribute(int, const std::string&) { return false; }

bool CopyOwnerSettableFlags(int, int) { return false; }
