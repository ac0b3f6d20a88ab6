// Linux's forms of what POSIX leaves to each system (posix_system.h).
#include <fcntl.h>
#include <linux/fs.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform.h"
#include "posix_system.h"

// ---- processors

unsigned ProcessorsOfThisProcess() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
    // Zero means the affinity could not be read; AvailableProcessors then falls back to the count
    // of online processors.
    return 0;
}

// ---- memory

void KeepMidSizedBlocksInTheHeap() {
#if defined(__GLIBC__)
    // glibc maps each block of 128 KiB or more on its own until frees raise
    // that bound. A conversion's buffers of that size (a segment's symbols,
    // a batch of rows) are then unmapped one by one at its end, each
    // unmapping in a process of many threads an interrupt to every
    // processor they ran on to forget the pages (dearer still on a virtual
    // machine): 1.3 ms at the end of a 1080p photograph's conversion on 15
    // processors, 0.3 ms from the heap. The memory is the same.
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    // The heap then grows by each such block, a call to the system each
    // (68 for a 1080p photograph, most on the calling thread as the threads
    // are given their memory); a megabyte at a time, 15: 0.15 ms less of
    // the calling thread's time, 0.3 ms less in all, for 0.4 MB more at
    // the peak (what a trimmed heap keeps beside its top).
    mallopt(M_TOP_PAD, 1024 * 1024);
#endif
}

namespace {

// A limit this large is no limit: v1 writes "unlimited" as 2^63 less a page.
constexpr uint64_t kNoLimit = uint64_t(1) << 62;

bool ReadNumber(const std::string& path, uint64_t* value) {
    std::ifstream file(path);
    std::string text;
    if (!(file >> text) || text.empty() || text[0] < '0' || text[0] > '9') return false;  // v2's "max" too
    *value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

// A field of a memory.stat file, 0 where it has none.
uint64_t StatField(const std::string& path, const char* name) {
    std::ifstream file(path);
    std::string key;
    uint64_t value = 0;
    while (file >> key >> value)
        if (key == name) return value;
    return 0;
}

// Where the group at `path` (as /proc/self/cgroup names it) is seen: the
// mount of that hierarchy, whose root may itself be a group (a container's
// namespace shows its own group as "/").
struct GroupHierarchy {
    bool found = false;
    bool v2 = false;
    std::string mountPoint;
    std::string mountRoot;
    std::string path;
};

GroupHierarchy FindMemoryHierarchy() {
    GroupHierarchy v1;
    GroupHierarchy v2;
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
        if (controllers == ",,") {
            v2.path = line.substr(second + 1);
            v2.v2 = true;
        } else if (controllers.find(",memory,") != std::string::npos) {
            v1.path = line.substr(second + 1);
        }
    }
    // mountinfo: id parent device root mount-point options [optional...] - type source super-options
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point, field;
        fields >> id >> parent >> device >> root >> point;
        while (fields >> field && field != "-") {
        }
        std::string type, source, options;
        fields >> type >> source >> options;
        GroupHierarchy* hierarchy = nullptr;
        if (type == "cgroup2" && !v2.path.empty()) hierarchy = &v2;
        if (type == "cgroup" && !v1.path.empty() && ("," + options + ",").find(",memory,") != std::string::npos)
            hierarchy = &v1;
        if (hierarchy == nullptr || hierarchy->found) continue;
        hierarchy->found = true;
        hierarchy->mountPoint = point;  // mountinfo escapes blanks as \040; cgroup mounts have none
        hierarchy->mountRoot = root;
    }
    // Where both are mounted, a memory controller on v1 is the one that limits.
    if (v1.found) return v1;
    return v2;
}

}  // namespace

size_t MemoryLeftInControlGroup() {
    const GroupHierarchy hierarchy = FindMemoryHierarchy();
    if (!hierarchy.found) return SIZE_MAX;
    std::string relative = hierarchy.path;
    const std::string& root = hierarchy.mountRoot;
    // The group's path below the mount's root ("/a" below "/a" is "", "/ab"
    // is not below it); a group outside the mount: only the mount's own.
    const bool below = root == "/" || (relative.compare(0, root.size(), root) == 0 &&
                                       (relative.size() == root.size() || relative[root.size()] == '/'));
    if (!below) relative.clear();
    else if (root != "/") relative.erase(0, root.size());
    const char* limitFile = hierarchy.v2 ? "/memory.max" : "/memory.limit_in_bytes";
    const char* usageFile = hierarchy.v2 ? "/memory.current" : "/memory.usage_in_bytes";
    // Pages of files (the bitmap read, the PNG written) are what the kernel
    // takes back first when the group is full, so they are not counted.
    const char* droppable = hierarchy.v2 ? "file" : "total_cache";
    // Each enclosing group's limit holds too: the least room among them.
    uint64_t least = UINT64_MAX;
    for (;;) {
        while (!relative.empty() && relative.back() == '/') relative.pop_back();
        const std::string group = hierarchy.mountPoint + relative;
        uint64_t limit = 0;
        uint64_t usage = 0;
        if (ReadNumber(group + limitFile, &limit) && limit < kNoLimit && ReadNumber(group + usageFile, &usage)) {
            const uint64_t dropped = StatField(group + "/memory.stat", droppable);
            const uint64_t used = usage > dropped ? usage - dropped : 0;
            const uint64_t room = limit > used ? limit - used : 0;
            if (room < least) least = room;
        }
        const size_t parent = relative.rfind('/');
        if (parent == std::string::npos) break;
        relative.erase(parent);
    }
    return least < SIZE_MAX ? static_cast<size_t>(least) : SIZE_MAX;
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

bool LockWholeFileForWriting(int fd) {
    struct flock whole = {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;  // l_start 0 and l_len 0: the whole file, however long
    int result;
    do {
        result = fcntl(fd, F_OFD_SETLKW, &whole);
    } while (result != 0 && errno == EINTR);
    return result == 0;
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

namespace {

// Inode flags a file does not choose: how the file system keeps it
// (extents, inline data, a huge file, an attribute inode), what it is
// (encrypted, verity, folders' flags), and immutable and append-only,
// which a file being replaced cannot have. Every other flag (nodump, nocow,
// nocompress, DAX, project inherit, those a later kernel adds) is the
// owner's, and kept.
constexpr unsigned kNotTheOwners = FS_EXTENT_FL | FS_INDEX_FL | FS_INLINE_DATA_FL | FS_ENCRYPT_FL | FS_VERITY_FL |
                                   FS_HUGE_FILE_FL | 0x00200000u /* EA inode */ | 0x00400000u /* EOF blocks */ |
                                   FS_CASEFOLD_FL | FS_DIRSYNC_FL | FS_TOPDIR_FL | FS_IMMUTABLE_FL | FS_APPEND_FL;

// The project a file counts against (quotas by directory tree, xfs and
// ext4): kept as the flags are, asked and then read back.
bool CopyProject(int from, int to) {
    struct fsxattr theirs = {};
    if (ioctl(from, FS_IOC_FSGETXATTR, &theirs) != 0) return errno == ENOTTY || errno == ENOTSUP || errno == EINVAL;
    struct fsxattr ours = {};
    if (ioctl(to, FS_IOC_FSGETXATTR, &ours) != 0) return theirs.fsx_projid == 0;
    if (ours.fsx_projid == theirs.fsx_projid) return true;
    ours.fsx_projid = theirs.fsx_projid;
    if (ioctl(to, FS_IOC_FSSETXATTR, &ours) != 0 || ioctl(to, FS_IOC_FSGETXATTR, &ours) != 0) return false;
    return ours.fsx_projid == theirs.fsx_projid;
}

}  // namespace

bool CopyOwnerSettableFlags(int from, int to) {
    unsigned theirs = 0;
    if (ioctl(from, FS_IOC_GETFLAGS, &theirs) != 0) {
        if (errno != ENOTTY && errno != ENOTSUP && errno != EINVAL) return false;
        return CopyProject(from, to);
    }
    unsigned ours = 0;
    if (ioctl(to, FS_IOC_GETFLAGS, &ours) != 0) return (theirs & ~kNotTheOwners) == 0 && CopyProject(from, to);
    // The kernel says what it kept: flags it would not set (nocow on a file
    // that already has data, say) make the files differ, and the PNG goes
    // into the old file instead.
    if ((ours & ~kNotTheOwners) != (theirs & ~kNotTheOwners)) {
        unsigned wanted = (ours & kNotTheOwners) | (theirs & ~kNotTheOwners);
        if (ioctl(to, FS_IOC_SETFLAGS, &wanted) != 0 || ioctl(to, FS_IOC_GETFLAGS, &ours) != 0) return false;
        if ((ours & ~kNotTheOwners) != (theirs & ~kNotTheOwners)) return false;
    }
    return CopyProject(from, to);
}
