// POSIX systems. What POSIX leaves to each system comes from
// posix_system.h: Linux's forms, or the plain ones a port starts from.
//
// Contents, in the order of platform_win32.cpp:
//   process, terminal, messages  PrepareProcess, IsPathSeparator, ManualReference,
//                                OptionRuleHelp, the terminals, AvailableProcessors,
//                                WriteToConsole, NameForMessage
//   sources                      OpenSource, IdentifyOpenFile, ReadRegularFileStart,
//                                SourceCanSeek, SeekSource, SourceSize
//   output files                 OpenOutput, CommitOutput, DiscardOutput,
//                                OutputCanBeRewritten, RewindOutput (with the
//                                temporary files and the signals held for them)
//   deleting the source          DeletingSourceRemovesOutput, DeleteSourceIfUnchanged
//   threads                      StartThread, JoinThread, AddressSpaceLeftFor
#include <fcntl.h>
#include <pthread.h>
#include <langinfo.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "platform.h"
#include "posix_system.h"

void PrepareProcess() {
    // A standard descriptor the caller closed would be the next file the
    // program opens: a source opened as descriptor 1 would be taken for the
    // program's own standard output. Each closed one is opened on
    // /dev/null, in order, so that it takes its own number.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) close(opened);
    }
    // Without this, a write past `ulimit -f` kills the program before the
    // failed write can be reported and the temporary file removed.
    std::signal(SIGXFSZ, SIG_IGN);
}

bool IsPathSeparator(char c) { return c == '/'; }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

const char* ManualReference() { return "\"man morvalin\""; }

const char* OptionRuleHelp() {
    return "Options come before the source. An option begins with \"/\" and holds no\n"
           "other \"/\" (/home/u/pic.bmp is a file name), or is one of -d, -h, --help,\n"
           "-V, --version; the second name is always the output.\n";
}

unsigned AvailableProcessors() {
    const unsigned mine = ProcessorsOfThisProcess();
    if (mine > 0) return mine;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}

namespace {

// The locale name that decides the character type, as the C library picks
// it: LC_ALL, then LC_CTYPE, then LANG, the first one set and not empty.
const char* CharacterLocaleName() {
    for (const char* variable : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* value = std::getenv(variable);
        if (value != nullptr && value[0] != '\0') return value;
    }
    return nullptr;
}

// "ja_JP.UTF-8", "en_US.utf8", "C.Utf-8"...: the codeset after the dot.
bool NamesUtf8(const char* locale) {
    const char* dot = std::strchr(locale, '.');
    if (dot == nullptr) return false;
    std::string codeset;
    for (const char* c = dot + 1; *c != '\0' && *c != '@'; ++c)
        if (*c != '-') codeset.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(*c))));
    return codeset == "utf8";
}

// Whether a terminal is taken to read UTF-8. No locale at all, or the C
// locale, is what a minimal machine or a container gives, whose terminal
// (a terminal emulator, ssh from one) reads UTF-8 today: code page 932
// would show as mojibake. A locale the system knows tells its own encoding.
// One it does not know (not generated here, as often on minimal machines)
// still names it.
bool LocaleIsUtf8() {
    const char* name = CharacterLocaleName();
    if (name == nullptr || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0) return true;
    if (std::setlocale(LC_CTYPE, "") != nullptr) {
        const bool utf8 = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
        std::setlocale(LC_CTYPE, "C");
        return utf8;
    }
    return NamesUtf8(name);
}

}  // namespace

bool StdoutIsUtf8Terminal() { return StdoutIsTerminal() && LocaleIsUtf8(); }

bool StderrIsUtf8Terminal() { return StderrIsTerminal() && LocaleIsUtf8(); }

bool WriteToConsole(FILE*, const std::string&) { return false; }

std::string NameForMessage(const std::string& name, bool) { return name; }

FILE* OpenSource(const char* path) {
    if (IsStandardStreamName(path)) path = "/dev/stdin";
    FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return nullptr;
    // A directory opens for reading here but cannot be read as a file.
    struct stat st;
    if (fstat(fileno(file), &st) != 0 || S_ISDIR(st.st_mode)) {
        std::fclose(file);
        errno = EISDIR;
        return nullptr;
    }
    return file;
}

FileIdentity IdentifyOpenFile(FILE* file) {
    FileIdentity identity;
    struct stat st;
    if (file == nullptr || fstat(fileno(file), &st) != 0) return identity;
    identity.volume = static_cast<uint64_t>(st.st_dev);
    identity.file = static_cast<uint64_t>(st.st_ino);
    identity.regular = S_ISREG(st.st_mode);
    return identity;
}

bool ReadRegularFileStart(const char* path, unsigned char* bytes, size_t count, size_t* got,
                          FileIdentity* identity) {
    *got = 0;
    // Without O_NONBLOCK a FIFO's open would wait for a writer.
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (regular) {
        identity->volume = static_cast<uint64_t>(st.st_dev);
        identity->file = static_cast<uint64_t>(st.st_ino);
        identity->regular = true;
        ssize_t n;
        do {
            n = pread(fd, bytes, count, 0);
        } while (n < 0 && errno == EINTR);
        if (n < 0) regular = false;
        else *got = static_cast<size_t>(n);
    }
    close(fd);
    return regular;
}

bool SourceCanSeek(FILE* file) { return fseeko(file, 0, SEEK_CUR) == 0; }

bool SeekSource(FILE* file, uint64_t position) {
    return fseeko(file, static_cast<off_t>(position), SEEK_SET) == 0;
}

bool SourceSize(FILE* file, uint64_t* size) {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t end = ftello(file);
    if (end < 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

namespace {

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

// Every signal that can be held and that does not report a fault of the
// program itself.
sigset_t HoldableSignals() {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGABRT}) sigdelset(&all, fault);
    return all;
}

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

constexpr unsigned kNameAttempts = 100;

// Creates a named temporary file in `directory`; its name goes to *name.
int CreateNamedTemporary(int directory, std::string* name) {
    InstallRemovalHandlers();
    for (unsigned attempt = 0; attempt < kNameAttempts; ++attempt) {
        *name = TemporaryName(attempt);
        int fd = openat(directory, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            RememberTemporary(directory, *name);
            return fd;
        }
        if (errno != EEXIST) return -1;
    }
    return -1;
}

// Tests set this to exercise the named temporary file on file systems that
// would give an unnamed one.
bool UnnamedTemporaryAllowed() { return std::getenv("MORVALIN_NAMED_TEMPORARY") == nullptr; }

// An unnamed temporary file in `directory`, where the system has them. It
// is readable too, so that its content can still be copied to a named file
// should the system refuse to give it a name.
int CreateUnnamedTemporary(int directory) {
    if (UnnamedTemporaryAllowed()) return OpenUnnamedFile(directory);
    errno = EOPNOTSUPP;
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

}  // namespace

// What the program keeps of an output being written.
struct OutputState {
    int directory = -1;     // the real directory of the file being replaced
    std::string name;       // that file's name in it
    std::string temporary;  // a named temporary file in `directory`, if any
    bool unnamed = false;   // the temporary file has no name yet
    bool replacesFile = false;    // an existing file is being replaced
    uint64_t replacedVolume = 0;  // the file being replaced, to find it again
    uint64_t replacedFile = 0;
};

void OutputStateDeleter::operator()(OutputState* state) const {
    if (state->directory >= 0) close(state->directory);
    delete state;
}

namespace {

// ---- Opening the output as a plain write would.

// Opens `path` for writing with the kernel's rules for links, permissions
// and names, creating it when it does not exist. *created tells whether this
// open made the file; signals are then held (`hold`) until the caller has
// removed it again, so that no signal leaves it behind.
int OpenLikePlainWrite(const char* path, bool* created, SignalHold* hold) {
    const int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_CLOEXEC;
    int fd = open(path, flags | O_EXCL, 0666);
    *created = fd >= 0;
    if (fd >= 0 || errno != EEXIST) return fd;
    // The name exists: a file, or a link whose target may still be missing
    // (a plain write creates that target). An existing target is opened
    // with signals free: a FIFO's open waits for a reader, and must stay
    // interruptible.
    const bool targetExisted = access(path, F_OK) == 0;
    if (targetExisted) hold->Release();
    fd = open(path, flags, 0666);
    *created = fd >= 0 && !targetExisted;
    return fd;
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

enum class Located { kFound, kGone, kFailed };

// Where the opened regular file `st` really lives, found by following
// `path` one directory at a time, each opened relative to the one before,
// and each symbolic link by reading it there: no absolute path is built, so
// neither /proc nor the length of the folder's absolute path matters.
// kGone when the name no longer leads to that file (another process removed
// or replaced it since the open).
Located LocateOpenFile(const char* path, const struct stat& st, int* directory, std::string* name,
                       bool* throughSystemFolder = nullptr) {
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

// Removes the file this run's open created at `path` when it cannot be
// located: the name is the file itself (an exclusive create never follows a
// link), checked just before.
void RemoveCreated(const char* path, const struct stat& st) {
    struct stat entry;
    if (lstat(path, &entry) == 0 && S_ISREG(entry.st_mode) && SameInode(entry, st)) unlink(path);
}

// Looks like a plain write: the temporary file `fd` takes the mode of the
// file it replaces (a new one has the creation mode less the umask) and,
// where allowed, its owner.
void TakeModeAndOwner(int fd, const struct stat& st) {
    fchmod(fd, st.st_mode & 07777);
    // Ownership is kept where possible (root); a refusal leaves the file
    // this user's, as a plain write would, and the PNG matters more.
    if (geteuid() == 0) static_cast<void>(fchown(fd, st.st_uid, st.st_gid));
}

// Copies the whole content of `from` to `to`, both regular files.
bool CopyContent(int from, int to) {
    if (lseek(from, 0, SEEK_SET) != 0) return false;
    // On the heap: the stack may be a few pages.
    constexpr size_t kBufferBytes = 65536;
    const std::unique_ptr<char[]> held(new (std::nothrow) char[kBufferBytes]);
    if (held == nullptr) return false;
    char* const buffer = held.get();
    for (;;) {
        const ssize_t got = read(from, buffer, kBufferBytes);
        if (got == 0) return true;
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        for (ssize_t done = 0; done < got;) {
            const ssize_t put = write(to, buffer + done, static_cast<size_t>(got - done));
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) return false;
            done += put;
        }
    }
}

// Gives `to` exactly the extended attributes of `from` this user can see:
// each of `from`'s (user attributes, ACLs, security labels), and none that
// `to` took from elsewhere (an access ACL from the folder's default ACL).
// False when that cannot be had, or the attributes cannot be known.
bool CopyAttributes(int from, int to) {
    std::vector<std::string> theirs;
    std::vector<std::string> ours;
    if (!ListFileAttributes(from, &theirs) || !ListFileAttributes(to, &ours)) return false;
    for (const std::string& name : ours) {
        if (std::find(theirs.begin(), theirs.end(), name) == theirs.end() && !RemoveFileAttribute(to, name))
            return false;
    }
    for (const std::string& name : theirs)
        if (!CopyFileAttribute(from, to, name)) return false;
    return true;
}

// Makes the new file `to` indistinguishable from the file `from` (whose
// status is `st`) in everything but its bytes: owner, group, mode, access
// ACL and the other extended attributes this user can read, inode flags.
// False when any of that cannot be had: the output is then written in place.
// (Attributes this user cannot list, such as root's trusted.*, are out of
// reach of any replacement.)
bool MakeLikeReplaced(int from, int to, const struct stat& st) {
    // The owner first: a change of owner clears the set-user-ID bits the
    // mode then gives back.
    const uid_t owner = geteuid() == 0 ? st.st_uid : static_cast<uid_t>(-1);
    if (fchown(to, owner, st.st_gid) != 0) return false;
    if (!CopyAttributes(from, to) || fchmod(to, st.st_mode & 07777) != 0 || !CopyOwnerSettableFlags(from, to))
        return false;
    struct stat made;
    return fstat(to, &made) == 0 && made.st_uid == st.st_uid && made.st_gid == st.st_gid &&
           (made.st_mode & 07777) == (st.st_mode & 07777);
}

// Opens the file being replaced again, for writing, only as the very file
// located: without waiting (a FIFO put in its place would wait for a reader,
// and signals are held), and refused unless it is the same regular file.
// *gone when the name no longer holds that file (removed, or another run's
// PNG took it): there is then nothing to write in place.
int OpenReplacedAgain(const OutputFile* output, bool* gone) {
    *gone = false;
    const int fd = openat(output->state->directory, output->state->name.c_str(),
                          O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *gone = errno == ENOENT;
        return -1;
    }
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    if (!regular || static_cast<uint64_t>(st.st_dev) != output->state->replacedVolume ||
        static_cast<uint64_t>(st.st_ino) != output->state->replacedFile || flags < 0 ||
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        close(fd);
        *gone = regular && flags >= 0;
        return -1;
    }
    return fd;
}

// Reserves room for `length` bytes from the start of `fd`, the holes of
// the old content included, so that writing them cannot run out of space
// on a file system that writes in place. True when reserved, or when the
// file system cannot reserve (ext3, some network file systems): it is then
// written as a plain write would be. A failed reservation leaves the
// file's length as it was.
bool ReserveRoom(int fd, off_t length, off_t oldLength) {
    if (length == 0) return true;
    const int error = ReserveFileRoom(fd, length);
    if (error == 0 || error == EOPNOTSUPP) return true;
    // Room a failed reservation took is given back as far as it can be: a
    // cut refused too leaves the old content whole, only longer, and the
    // write fails with the reservation's error either way.
    struct stat st;
    if (fstat(fd, &st) == 0 && st.st_size > oldLength) static_cast<void>(ftruncate(fd, oldLength));
    errno = error;
    return false;
}

// Copies the finished PNG `from` over the file being replaced, found again
// in its directory: the room for the whole PNG is reserved first, so that a
// full disk stops the copy before it touches the old content; then it is
// written from the start, cut to the PNG's length and synced. A cut that
// fails once the PNG is whole (a copy-on-write file system short of room
// for its own records) leaves the old content's tail after the PNG, which
// readers of PNG never reach: the PNG is in place.
enum class InPlace { kWritten, kGone, kFailed };

InPlace WriteInPlace(int from, const OutputFile* output) {
    bool gone = false;
    const int to = OpenReplacedAgain(output, &gone);
    if (to < 0) return gone ? InPlace::kGone : InPlace::kFailed;
    // Two runs copying into one file in place (a name with other hard
    // links, a mount point) take turns, so that their PNGs never mix; where
    // the file system has no locks, the copy goes on without.
    LockWholeFileForWriting(to);
    struct stat target;
    struct stat source;
    bool ok = fstat(to, &target) == 0 && fstat(from, &source) == 0 && ReserveRoom(to, source.st_size, target.st_size) &&
              CopyContent(from, to);
    // A cut refused once the PNG is whole leaves the old tail after its IEND,
    // which no PNG reader reaches (see above): the copy still counts.
    if (ok) static_cast<void>(ftruncate(to, source.st_size));
    ok = ok && fsync(to) == 0;
    return close(to) == 0 && ok ? InPlace::kWritten : InPlace::kFailed;
}

// The file to write in place is gone (another run's PNG took its name):
// there is nothing left to match, and the PNG takes the name as a new file
// would.
void TakeTheNameAsANewFile(OutputFile* output) {
    output->state->replacesFile = false;
    output->strategy = output->state->unnamed ? OUTPUT_RENAME_UNNAMED : OUTPUT_RENAME_NAMED;
}

// Gives the finished unnamed temporary file a name in the output's
// directory: a link where the system allows one (it needs /proc or the
// privilege to link by descriptor), else a named copy.
bool NameFinishedTemporary(int fd, OutputFile* output, const struct stat& made) {
    if (NameUnnamedTemporary(fd, output->state->directory, &output->state->temporary)) {
        RememberTemporary(output->state->directory, output->state->temporary);
        return true;
    }
    const int named = CreateNamedTemporary(output->state->directory, &output->state->temporary);
    if (named < 0) {
        output->state->temporary.clear();
        return false;
    }
    // The copy must be what the unnamed file was made to be; where it
    // cannot, a file being replaced gets the PNG in place instead.
    const bool like = MakeLikeReplaced(fd, named, made);
    if (!like) TakeModeAndOwner(named, made);
    const bool copied = (like || !output->state->replacesFile) && CopyContent(fd, named);
    if (close(named) == 0 && copied) return true;
    unlinkat(output->state->directory, output->state->temporary.c_str(), 0);
    output->state->temporary.clear();
    ForgetTemporary();
    if (like || !output->state->replacesFile) return false;
    output->strategy = OUTPUT_IN_PLACE;
    return true;
}

int WriteDirectly(int fd, OutputFile* output) {
    output->file = fdopen(fd, "wb");
    if (output->file == nullptr) {
        close(fd);
        return 0;
    }
    return 1;
}

void CloseDirectory(OutputFile* output) {
    if (output->state->directory >= 0) close(output->state->directory);
    output->state->directory = -1;
}

}  // namespace

int OpenOutput(const char* path, OutputFile* output) {
    *output = OutputFile();
    output->state.reset(new (std::nothrow) OutputState);
    if (output->state == nullptr) return 0;
    if (IsStandardStreamName(path)) path = "/dev/stdout";
    // Another conversion may remove the file it created under this name
    // between this open and the look for its location (two runs writing one
    // new name at once): the open is then made again.
    constexpr int kOpenAttempts = 8;
    struct stat deleted = {};
    for (int attempt = 1;; ++attempt) {
        SignalHold hold;
        bool created = false;
        const int fd = OpenLikePlainWrite(path, &created, &hold);
        if (!created) hold.Release();
        if (fd < 0) return 0;
        struct stat st;
        if (fstat(fd, &st) != 0) {
            // Without the file's identity nothing can be removed safely;
            // fstat on a descriptor just opened fails only without memory.
            close(fd);
            return 0;
        }

        // The process's own standard output (/dev/stdout, /dev/fd/1 ...) is
        // written where the caller put it: a pipe, or a file at its position.
        struct stat out;
        if (!created && fd != STDOUT_FILENO && fstat(STDOUT_FILENO, &out) == 0 && SameInode(out, st)) {
            close(fd);
            const int copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
            return copy >= 0 && WriteDirectly(copy, output);
        }
        // Pipes, terminals, devices and sockets have no content to lose and
        // cannot be replaced.
        if (!S_ISREG(st.st_mode)) return WriteDirectly(fd, output);
        // A file already deleted but still open (/proc/self/fd/N) has no name
        // to replace; it is written from its start, as a plain write would.
        // Opened twice as that same deleted file, it is one; a name whose file
        // another run just removed leads elsewhere the second time.
        if (st.st_nlink == 0) {
            if (attempt < kOpenAttempts && !SameInode(st, deleted)) {
                deleted = st;
                close(fd);
                continue;
            }
            if (ftruncate(fd, 0) != 0) {
                close(fd);
                return 0;
            }
            return WriteDirectly(fd, output);
        }

        // A new file has nothing to pass on: one descriptor fewer. An
        // existing one is kept open to copy its attributes.
        int replaced = fd;
        if (created) {
            close(fd);
            replaced = -1;
        }
        const Located located = LocateOpenFile(path, st, &output->state->directory, &output->state->name);
        if (located != Located::kFound) {
            if (replaced >= 0) close(replaced);
            if (created) RemoveCreated(path, st);
            if (located == Located::kGone && attempt < kOpenAttempts) continue;
            return 0;
        }
        output->state->replacedVolume = static_cast<uint64_t>(st.st_dev);
        output->state->replacedFile = static_cast<uint64_t>(st.st_ino);
        // The file this open created only marked the place; the finished PNG
        // takes it, and until then no empty file stands there.
        if (created) unlinkat(output->state->directory, output->state->name.c_str(), 0);
        hold.Release();

        int temporary = CreateUnnamedTemporary(output->state->directory);
        output->state->unnamed = temporary >= 0;
        output->strategy = output->state->unnamed ? OUTPUT_RENAME_UNNAMED : OUTPUT_RENAME_NAMED;
        if (temporary < 0) temporary = CreateNamedTemporary(output->state->directory, &output->state->temporary);
        if (temporary < 0) {
            if (replaced >= 0) close(replaced);
            CloseDirectory(output);
            return 0;
        }
        if (replaced >= 0) {
            // A file with other names is written in place, as a plain write
            // would, so that every name of it sees the PNG; so is one that a
            // new file cannot be made to match in all but its bytes.
            output->state->replacesFile = true;
            if (st.st_nlink > 1 || !MakeLikeReplaced(replaced, temporary, st)) output->strategy = OUTPUT_IN_PLACE;
            close(replaced);
        } else {
            TakeModeAndOwner(temporary, st);
        }
        output->file = fdopen(temporary, "wb");
        if (output->file == nullptr) {
            close(temporary);
            DiscardOutput(output);
            return 0;
        }
        return 1;
    }
}

int CommitOutput(OutputFile* output) {
    bool ok = std::fflush(output->file) == 0 && !std::ferror(output->file);
    // No fsync for a rename: it is atomic for every reader, and durability
    // across a system crash is the file system's, as for any plain write
    // (ext4 and btrfs write a file's data before committing a rename that
    // replaces another). Waiting for the disk would cost more than the
    // conversion of a small picture.
    // The file written so far: the output itself, or the new file that
    // takes its name.
    const FileIdentity writtenFile = IdentifyOpenFile(output->file);
    if (output->strategy == OUTPUT_DIRECT) {
        if (std::fclose(output->file) != 0) ok = false;
        output->file = nullptr;
        if (ok) output->written = writtenFile;
        return ok;
    }
    // From the moment the finished file has a name until it has the
    // output's, or while it is copied over the output, a signal would leave
    // a name or half a file behind: signals wait.
    SignalHold hold;
    if (ok && output->strategy == OUTPUT_RENAME_UNNAMED) {
        struct stat st;
        ok = fstat(fileno(output->file), &st) == 0 && NameFinishedTemporary(fileno(output->file), output, st);
    }
    if (ok && output->strategy == OUTPUT_IN_PLACE && output->state->unnamed) {
        const InPlace written = WriteInPlace(fileno(output->file), output);
        ok = written == InPlace::kWritten;
        if (written == InPlace::kGone) {
            TakeTheNameAsANewFile(output);
            struct stat st;
            ok = fstat(fileno(output->file), &st) == 0 && NameFinishedTemporary(fileno(output->file), output, st);
        }
    }
    if (std::fclose(output->file) != 0) ok = false;
    output->file = nullptr;

    if (ok && !output->state->temporary.empty() && output->strategy != OUTPUT_IN_PLACE) {
        if (renameat(output->state->directory, output->state->temporary.c_str(), output->state->directory, output->state->name.c_str()) == 0) {
            output->state->temporary.clear();
        } else if (errno == EBUSY || errno == EPERM || errno == EACCES) {
            // A mount point, or a sticky directory's file of another owner:
            // it can be written, as it was opened for writing, but not
            // replaced.
            output->strategy = OUTPUT_IN_PLACE;
        } else {
            ok = false;
        }
    }
    if (ok && output->strategy == OUTPUT_IN_PLACE && !output->state->temporary.empty()) {
        const int finished = openat(output->state->directory, output->state->temporary.c_str(),
                                    O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        const InPlace written = finished >= 0 ? WriteInPlace(finished, output) : InPlace::kFailed;
        if (finished >= 0) close(finished);
        ok = written == InPlace::kWritten;
        if (written == InPlace::kGone) {
            TakeTheNameAsANewFile(output);
            ok = renameat(output->state->directory, output->state->temporary.c_str(), output->state->directory,
                          output->state->name.c_str()) == 0;
            if (ok) output->state->temporary.clear();
        }
    }
    // Written in place, the PNG is in the old file.
    if (ok) output->written = output->strategy == OUTPUT_IN_PLACE
                                  ? FileIdentity{output->state->replacedVolume, output->state->replacedFile, true}
                                  : writtenFile;
    DiscardOutput(output);
    return ok;
}

void DiscardOutput(OutputFile* output) {
    if (output->file != nullptr) std::fclose(output->file);
    output->file = nullptr;
    if (!output->state->temporary.empty()) unlinkat(output->state->directory, output->state->temporary.c_str(), 0);
    output->state->temporary.clear();
    ForgetTemporary();
    CloseDirectory(output);
}

bool OutputCanBeRewritten(const OutputFile* output) {
    return output->strategy != OUTPUT_DIRECT && output->file != nullptr;
}

bool RewindOutput(OutputFile* output) {
    if (!OutputCanBeRewritten(output)) return false;
    return std::fflush(output->file) == 0 && ftruncate(fileno(output->file), 0) == 0 &&
           fseeko(output->file, 0, SEEK_SET) == 0;
}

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

// ---- Threads.

struct PlatformThread {
    pthread_t thread;
    void (*run)(void*);
    void* context;
};

namespace {

void* RunThread(void* argument) {
    PlatformThread* thread = static_cast<PlatformThread*>(argument);
    thread->run(thread->context);
    return nullptr;
}

}  // namespace

PlatformThread* StartThread(void (*run)(void* context), void* context) {
    PlatformThread* thread = new (std::nothrow) PlatformThread;
    if (thread == nullptr) return nullptr;
    thread->run = run;
    thread->context = context;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) {
        delete thread;
        return nullptr;
    }
    // The thread starts with every signal that can be held held, so that
    // signals always reach the calling thread, which holds them while a file
    // has a name it must not keep.
    const sigset_t all = HoldableSignals();
    sigset_t previous;
    const bool masked = pthread_sigmask(SIG_BLOCK, &all, &previous) == 0;
    const bool started = pthread_attr_setstacksize(&attributes, kThreadStackBytes) == 0 &&
                         pthread_create(&thread->thread, &attributes, RunThread, thread) == 0;
    if (masked) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (!started) {
        delete thread;
        return nullptr;
    }
    return thread;
}

void JoinThread(PlatformThread* thread) {
    if (thread == nullptr) return;
    pthread_join(thread->thread, nullptr);
    delete thread;
}

bool AddressSpaceLeftFor(size_t bytes) {
    if (bytes == 0) return true;
    // Reserved without access or backing: the address-space limit counts
    // it, the memory limits do not.
    void* room = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (room == MAP_FAILED) return false;
    munmap(room, bytes);
    return true;
}
