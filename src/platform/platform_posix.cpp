#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <vector>

#include "platform.h"

bool IsPathSeparator(char c) {
#ifdef _WIN32
    return c == '/' || c == '\\';
#else
    return c == '/';
#endif
}

bool StdoutIsUtf8Terminal() {
    if (!isatty(STDOUT_FILENO)) return false;
    if (std::setlocale(LC_CTYPE, "") == nullptr) return false;
    bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
    std::setlocale(LC_CTYPE, "C");
    return utf8;
}

bool SameFile(const char* a, const char* b) {
    struct stat sa;
    struct stat sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// Symbolic-link hops followed before giving up, as the kernel does (ELOOP).
constexpr int kMaxLinkHops = 40;

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Follows symbolic links so that the temporary file is made beside, and
// renamed over, the file a plain write would have written to. A dangling link
// resolves to the name it points at, which a plain write would create.
bool ResolveTarget(const char* path, std::string* target) {
    std::string current = path;
    for (int hop = 0; hop < kMaxLinkHops; ++hop) {
        struct stat st;
        if (lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = current;
            return true;
        }
        std::vector<char> link(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256) + 1);
        ssize_t length = readlink(current.c_str(), link.data(), link.size());
        if (length < 0 || static_cast<size_t>(length) >= link.size()) return false;
        std::string next(link.data(), static_cast<size_t>(length));
        if (next[0] != '/' && current.find('/') != std::string::npos)
            next = DirectoryOf(current) + "/" + next;
        current = next;
    }
    return false;
}

// An interrupted run must not leave its temporary file behind. The handler
// can only use async-signal-safe calls, so the name is kept in a fixed buffer.
char pendingTemporary[4096];
volatile sig_atomic_t havePendingTemporary = 0;

void RemovePendingAndReraise(int signalNumber) {
    if (havePendingTemporary) unlink(pendingTemporary);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

void RememberTemporary(const std::string& name) {
    if (name.size() >= sizeof pendingTemporary) return;
    std::memcpy(pendingTemporary, name.c_str(), name.size() + 1);
    havePendingTemporary = 1;
    static bool installed = false;
    if (installed) return;
    installed = true;
    for (int signalNumber : {SIGHUP, SIGINT, SIGTERM}) {
        struct sigaction action;
        std::memset(&action, 0, sizeof action);
        action.sa_handler = RemovePendingAndReraise;
        sigemptyset(&action.sa_mask);
        sigaction(signalNumber, &action, nullptr);
    }
}

void ForgetTemporary() { havePendingTemporary = 0; }

mode_t CreationMode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

bool CanWriteExisting(const std::string& target) {
    int fd = open(target.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return false;
    close(fd);
    return true;
}

}  // namespace

int OpenOutput(const char* path, OutputFile* output) {
    *output = OutputFile();
    if (path[0] == '\0' || !ResolveTarget(path, &output->target)) return 0;

    struct stat st;
    bool exists = stat(output->target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return 0;
    if (exists && !S_ISREG(st.st_mode)) {
        // A device or pipe has no content to lose and cannot be renamed over.
        output->file = std::fopen(output->target.c_str(), "wb");
        return output->file != nullptr;
    }
    if (exists && !CanWriteExisting(output->target)) return 0;

    std::string name = DirectoryOf(output->target) + "/.morvalin-XXXXXX";
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    int fd = mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return 0;
    output->temporary = buffer.data();
    RememberTemporary(output->temporary);

    // Look like a plain write: a new file gets the creation mode less the
    // umask, a replaced file keeps its mode (and, where allowed, its owner).
    if (exists) {
        fchmod(fd, st.st_mode & 07777);
        if (geteuid() == 0 && fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Ownership is kept where possible; the content matters more.
        }
    } else {
        fchmod(fd, CreationMode());
    }

    output->file = fdopen(fd, "wb");
    if (output->file == nullptr) {
        close(fd);
        unlink(output->temporary.c_str());
        ForgetTemporary();
        return 0;
    }
    return 1;
}

int CommitOutput(OutputFile* output) {
    bool ok = std::fflush(output->file) == 0 && !std::ferror(output->file);
    // No fsync: the rename below is atomic for every reader, and durability
    // across a system crash is the file system's, as for any plain write
    // (ext4 and btrfs write a file's data before committing a rename that
    // replaces another). Waiting for the disk would cost more than the
    // conversion of a small picture.
    if (std::fclose(output->file) != 0) ok = false;
    output->file = nullptr;
    if (output->temporary.empty()) return ok;

    if (ok && std::rename(output->temporary.c_str(), output->target.c_str()) != 0) ok = false;
    if (!ok) unlink(output->temporary.c_str());
    ForgetTemporary();
    return ok;
}

void DiscardOutput(OutputFile* output) {
    if (output->file != nullptr) std::fclose(output->file);
    output->file = nullptr;
    if (!output->temporary.empty()) unlink(output->temporary.c_str());
    ForgetTemporary();
}
