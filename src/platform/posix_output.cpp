// POSIX output files: opened as a plain write would be, written under a
// temporary name or in place, and moved into place whole (doc/output-files.md
// has the table of strategies).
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

// Where giving the finished unnamed file a name left it: named, to be
// written in place instead, or failed.
enum class Named { kNamed, kInPlace, kFailed };

// Gives the finished unnamed temporary file `fd` (whose status is `made`) a
// name in the output's directory: a link where the system allows one (it
// needs /proc or the privilege to link by descriptor), else a named copy,
// which must be what the unnamed file was made to be: where it cannot, a
// file being replaced gets the PNG in place instead.
Named NameFinishedTemporary(int fd, OutputFile* output, const struct stat& made) {
    OutputState& state = *output->state;
    if (NameUnnamedTemporary(fd, state.directory, &state.temporary)) {
        RememberTemporary(state.directory, state.temporary);
        return Named::kNamed;
    }
    const int named = CreateNamedTemporary(state.directory, &state.temporary);
    if (named < 0) {
        state.temporary.clear();
        return Named::kFailed;
    }
    const bool like = MakeLikeReplaced(fd, named, made);
    if (!like) TakeModeAndOwner(named, made);
    const bool copied = (like || !state.replacesFile) && CopyContent(fd, named);
    if (close(named) == 0 && copied) return Named::kNamed;
    unlinkat(state.directory, state.temporary.c_str(), 0);
    state.temporary.clear();
    ForgetTemporary();
    return like || !state.replacesFile ? Named::kFailed : Named::kInPlace;
}

// ---- Committing: each strategy is a short sequence, and says where the
// kernel's answers leave the rest.

enum class Commit {
    kDone,
    kFailed,
    kInPlace,   // the name cannot be taken over: write the file in place
    kAsNewFile  // the file to write in place is gone: take its name anew
};

// The finished, named temporary file takes the output's name. A mount
// point, or a sticky directory's file of another owner, can be written (it
// was opened for writing) but not replaced: the refusal leaves writing the
// file in place.
Commit RenameOver(OutputFile* output) {
    OutputState& state = *output->state;
    if (renameat(state.directory, state.temporary.c_str(), state.directory, state.name.c_str()) == 0) {
        state.temporary.clear();
        return Commit::kDone;
    }
    const bool refused = errno == EBUSY || errno == EPERM || errno == EACCES;
    return refused && state.replacesFile ? Commit::kInPlace : Commit::kFailed;
}

// The finished unnamed file `fd` is named, then takes the output's name.
Commit NameThenRename(OutputFile* output, int fd) {
    struct stat made;
    if (fstat(fd, &made) != 0) return Commit::kFailed;
    switch (NameFinishedTemporary(fd, output, made)) {
        case Named::kNamed: return RenameOver(output);
        case Named::kInPlace: return Commit::kInPlace;
        case Named::kFailed: break;
    }
    return Commit::kFailed;
}

// The finished PNG `fd` is copied over the file being replaced.
Commit CopyInPlace(OutputFile* output, int fd) {
    switch (WriteInPlace(fd, output)) {
        case InPlace::kWritten: return Commit::kDone;
        case InPlace::kGone: return Commit::kAsNewFile;
        case InPlace::kFailed: break;
    }
    return Commit::kFailed;
}

// The file to write in place is gone (another run's PNG took its name):
// there is nothing left to match, and the PNG takes the name as a new file
// would, named first where it has no name yet.
Commit TakeTheNameAsANewFile(OutputFile* output, int fd) {
    output->state->replacesFile = false;
    if (output->state->temporary.empty()) {
        struct stat made;
        if (fstat(fd, &made) != 0 || NameFinishedTemporary(fd, output, made) != Named::kNamed)
            return Commit::kFailed;
    }
    return RenameOver(output) == Commit::kDone ? Commit::kDone : Commit::kFailed;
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

namespace {

// What an open of the output's name reached.
enum class Opened {
    kStandardOutput,  // the process's own standard output, by another name
    kNotAFile,        // a pipe, terminal, device or socket
    kDeletedFile,     // a file deleted but still open (/proc/self/fd/N)
    kNamedFile        // a regular file with a name: written beside, then moved over
};

Opened WhatWasOpened(int fd, const struct stat& st, bool created) {
    struct stat out;
    if (!created && fd != STDOUT_FILENO && fstat(STDOUT_FILENO, &out) == 0 && SameInode(out, st))
        return Opened::kStandardOutput;
    if (!S_ISREG(st.st_mode)) return Opened::kNotAFile;
    if (st.st_nlink == 0) return Opened::kDeletedFile;
    return Opened::kNamedFile;
}

// The temporary file the PNG is written into, beside the output's located
// entry, and the strategy, decided here from what the kernel says: an
// unnamed temporary where the file system gives one, else a named one; and
// a file being replaced (`replaced`, open, whose status is `st`; -1 for a
// new name) is written in place where it has other names, as a plain write
// would, so that every name of it sees the PNG, or where a new file cannot
// be made to match it in all but its bytes.
int OpenTemporaryBeside(OutputFile* output, int replaced, const struct stat& st) {
    OutputState& state = *output->state;
    int temporary = OpenUnnamedFile(state.directory);
    state.unnamed = temporary >= 0;
    output->strategy = state.unnamed ? OUTPUT_RENAME_UNNAMED : OUTPUT_RENAME_NAMED;
    if (temporary < 0) temporary = CreateNamedTemporary(state.directory, &state.temporary);
    if (temporary < 0) {
        if (replaced >= 0) close(replaced);
        CloseDirectory(output);
        return 0;
    }
    if (replaced >= 0) {
        state.replacesFile = true;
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
        switch (WhatWasOpened(fd, st, created)) {
            case Opened::kStandardOutput: {
                // Written where the caller put it: a pipe, or a file at its
                // position.
                close(fd);
                const int copy = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
                return copy >= 0 && WriteDirectly(copy, output);
            }
            case Opened::kNotAFile:
                // No content to lose, and nothing that can be replaced.
                return WriteDirectly(fd, output);
            case Opened::kDeletedFile:
                // No name to replace: written from its start, as a plain
                // write would. Opened twice as that same deleted file, it is
                // one; a name whose file another run just removed leads
                // elsewhere the second time.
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
            case Opened::kNamedFile:
                break;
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
        return OpenTemporaryBeside(output, replaced, st);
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
    // The file is closed before it takes any name, so that a close that
    // reports a failed write (a network file system's) keeps it out of
    // place; a second descriptor holds its content for the naming and the
    // copy.
    const int content = ok ? fcntl(fileno(output->file), F_DUPFD_CLOEXEC, 0) : -1;
    if (std::fclose(output->file) != 0 || content < 0) ok = false;
    output->file = nullptr;
    Commit next = Commit::kFailed;
    if (ok) {
        switch (output->strategy) {
            case OUTPUT_RENAME_UNNAMED: next = NameThenRename(output, content); break;
            case OUTPUT_RENAME_NAMED: next = RenameOver(output); break;
            case OUTPUT_IN_PLACE: next = Commit::kInPlace; break;
            case OUTPUT_DIRECT: break;
        }
    }
    if (next == Commit::kInPlace) {
        output->strategy = OUTPUT_IN_PLACE;
        next = CopyInPlace(output, content);
    }
    if (next == Commit::kAsNewFile) {
        output->strategy = output->state->unnamed ? OUTPUT_RENAME_UNNAMED : OUTPUT_RENAME_NAMED;
        next = TakeTheNameAsANewFile(output, content);
    }
    if (content >= 0) close(content);
    ok = next == Commit::kDone;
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

