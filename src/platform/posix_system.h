// What POSIX leaves to each system, for platform_posix.cpp: Linux's forms
// in platform_linux.cpp, plain POSIX ones in platform_plain_posix.cpp. The
// plain forms are what a port to a BSD starts from; macOS lacks one of the
// calls they make (posix_fallocate, for ReserveFileRoom), which a port there
// answers with EOPNOTSUPP, as a file system that cannot reserve does. Each
// returns what the system says, and "the system cannot" where it has no
// such thing; the rules for using them stay in platform_posix.cpp.
//
// Contents, in the order of both files:
//   processors    ProcessorsOfThisProcess
//   memory        MemoryLeftInControlGroup (platform.h), KeepMidSizedBlocksInTheHeap
//   files         OpenUnnamedFile, LinkUnnamedFile, ReserveFileRoom,
//                 RenameWithoutReplacing, LockWholeFileForWriting
//   attributes    ListFileAttributes, CopyFileAttribute, RemoveFileAttribute,
//                 CopyOwnerSettableFlags
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The processors this process may run on (its affinity), or 0 when the
// system does not say.
unsigned ProcessorsOfThisProcess();

// Blocks of up to a few megabytes come from the heap, not each from a
// mapping of its own, and the heap grows a megabyte at a time, where the C
// library lets the program choose.
void KeepMidSizedBlocksInTheHeap();

// A new file in `directory` with no name, readable and writable (readable
// so that its content can still be copied to a named file should the
// system refuse to give it a name); -1 with errno EOPNOTSUPP where the
// system or the file system has none.
int OpenUnnamedFile(int directory);

// Gives the unnamed file `fd` the name `name` in `directory`.
bool LinkUnnamedFile(int fd, int directory, const char* name);

// Reserves room for the first `length` bytes of `fd`, holes included: 0
// when reserved, EOPNOTSUPP where the file system or the system cannot
// reserve, else the error (ENOSPC...).
int ReserveFileRoom(int fd, off_t length);

// Renames `from` to `to` in `directory` only if `to` does not exist: 0, or
// -1 with errno (EEXIST; EINVAL where the system cannot promise it).
int RenameWithoutReplacing(int directory, const char* from, const char* to);

// Waits for, and takes, a write lock on the whole of `fd` that belongs to
// this open of it (an open file description lock where the system has them),
// released when it is closed. False where it cannot be had (a file system
// without locks); the caller goes on without it.
bool LockWholeFileForWriting(int fd);

// The extended attributes of `fd` this user can list; false when they
// cannot be listed, or the system has no way to list them.
bool ListFileAttributes(int fd, std::vector<std::string>* names);

// Copies attribute `name` of `from` to `to`.
bool CopyFileAttribute(int from, int to, const std::string& name);

// Removes attribute `name` of `fd`.
bool RemoveFileAttribute(int fd, const std::string& name);

// Gives `to` the inode flags of `from` that their owner can set (nodump,
// compress...); false when they cannot be made the same or not be known.
bool CopyOwnerSettableFlags(int from, int to);
