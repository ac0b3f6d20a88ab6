// POSIX systems. What POSIX leaves to each system comes from
// posix_system.h: Linux's forms, or the plain ones a port starts from.
//
// Contents, in the order of platform_win32.cpp; each division in a file of
// its own:
//   process, terminal, messages  PrepareProcess, IsPathSeparator, the terminals,
//                                AvailableProcessors, WriteToConsole,
//                                NameForMessage        (here)
//   sources                      OpenSource, IdentifyOpenFile, ReadRegularFileStart,
//                                SourceCanSeek, SeekSource, SourceSize (here)
//   output files                 OpenOutput, CommitOutput, DiscardOutput,
//                                OutputCanBeRewritten, RewindOutput    (posix_output.cpp)
//   deleting the source          DeletingSourceRemovesOutput,
//                                DeleteSourceIfUnchanged               (posix_delete.cpp)
//   threads                      StartThread, JoinThread, AddressSpaceLeftFor (here)
//   shared by the output and the deletion: temporary files, held signals,
//   the walk of a name to its entry                                    (posix_files.cpp)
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
#include "posix_files.h"
#include "posix_system.h"

using posix_files::HoldableSignals;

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
    KeepMidSizedBlocksInTheHeap();
}

bool IsPathSeparator(char c) { return c == '/'; }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) != 0; }

bool StderrIsTerminal() { return isatty(STDERR_FILENO) != 0; }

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

