// Linux's forms of what POSIX leaves to each system (posix_system.h).
#include <fcntl.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "posix_system.h"

// ---- processors

unsigned ProcessorsOfThisProcess() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    // Zero means the affinity could not be read; AvailableProcessors then falls back to the count
    // of online processors.
    return 0;
}

// ---- files

int OpenUnnamedFile(int directory) {
    // O_EXCL must stay out of these flags: with O_TMPFILE it would forbid giving the file a name
    // later.
    const int fd = openat(directory, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0 && (errno == EISDIR || errno == EINVAL)) errno = EOPNOTSUPP;
    return fd;
}

// On false, errno comes from the second linkat: NameUnnamedTemporary tries another name on EEXIST
// and gives up on anything else.
bool LinkUnnamedFile(int fd, int directory, const char* name) {
    // Without the privilege AT_EMPTY_PATH needs, the descriptor's entry in
    // /proc serves, where /proc is mounted.
    if (linkat(fd, "", directory, name, AT_EMPTY_PATH) == 0) return true;
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    // The /proc entry is a symbolic link, so without AT_SYMLINK_FOLLOW the link itself would be
    // linked, not the file.
    return linkat(AT_FDCWD, self.c_str(), directory, name, AT_SYMLINK_FOLLOW) == 0;
}

int ReserveFileRoom(int fd, off_t length) {
    // fallocate itself, not posix_fallocate: where the file system has no
    // reservation (ext3), glibc's stand-in reads the file, which a
    // write-only descriptor cannot.
    if (fallocate(fd, 0, 0, length) == 0) return 0;
    // ReserveRoom goes on without a reservation on EOPNOTSUPP; any other error, such as ENOSPC,
    // stops the copy before old content is touched.
    if (errno == EOPNOTSUPP || errno == ENOSYS || errno == ENODEV || errno == EINVAL) return EOPNOTSUPP;
    return errno;
}

int RenameWithoutReplacing(int directory, const char* from, const char* to) {
    if (renameat2(directory, from, directory, to, RENAME_NOREPLACE) == 0) return 0;
    // MoveAside and PutBack use their fallbacks only on EINVAL, so a kernel lacking the call must
    // report the same.
    if (errno == ENOSYS) errno = EINVAL;
    return -1;
}

// ---- attributes

bool ListFileAttributes(int fd, std::vector<std::string>* names) {
    names->clear();
    ssize_t size = flistxattr(fd, nullptr, 0);
    // A file system without attributes counts as an empty list; any other failure makes
    // CopyAttributes fail.
    if (size < 0) return errno == ENOTSUP;
    std::string all(static_cast<size_t>(size), '\0');
    if (size > 0 && (size = flistxattr(fd, &all[0], all.size())) < 0) return false;
    all.resize(static_cast<size_t>(size));
    // Each name ends in a NUL: "user.a\0user.b\0" is 14 bytes, so `at` goes 0, 7, 14 and stops.
    for (size_t at = 0; at < all.size(); at = all.find('\0', at) + 1) names->push_back(all.c_str() + at);
    return true;
}

bool CopyFileAttribute(int from, int to, const std::string& name) {
    const ssize_t length = fgetxattr(from, name.c_str(), nullptr, 0);
    if (length < 0) return false;
    std::string value(static_cast<size_t>(length), '\0');
    const ssize_t got = fgetxattr(from, name.c_str(), &value[0], value.size());
    return got >= 0 && fsetxattr(to, name.c_str(), value.data(), static_cast<size_t>(got), 0) == 0;
}

bool RemoveFileAttribute(int fd, const std::string& name) { return fremovexattr(fd, name.c_str()) == 0; }

bool CopyOwnerSettableFlags(int from, int to) {
    constexpr int kOwnerSettable = FS_FL_USER_MODIFIABLE;
    int theirs = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &theirs) != 0) return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL;
    int ours = 0;
    // A target without flags still matches a source that has none of these set.
    if (ioctl(to, FS_IOC_GETFLAGS, &ours) != 0) return (theirs & kOwnerSettable) == 0;
    if ((ours & kOwnerSettable) == (theirs & kOwnerSettable)) return true;
    // Bits outside the mask stay the target's own: with mask 0011, ours 1001 and theirs 0110 give
    // 1010.
    int wanted = (ours & ~kOwnerSettable) | (theirs & kOwnerSettable);
    // The flags are read back because a successful set does not prove that each bit was kept.
    if (ioctl(to, FS_IOC_SETFLAGS, &wanted) != 0 || ioctl(to, FS_IOC_GETFLAGS, &ours) != 0) return false;
    return (ours & kOwnerSettable) == (theirs & kOwnerSettable);
}
