// Windows: names are UTF-8 inside the program and UTF-16 at every call to
// the system; consoles get UTF-16 text; an output appears only when complete.
//
// Contents, in the order of platform_posix.cpp:
//   process, terminal, messages  PrepareProcess, IsPathSeparator, the terminals,
//                                AvailableProcessors, WriteToConsole,
//                                NameForMessage
//   sources                      OpenSource, IdentifyOpenFile, ReadRegularFileStart,
//                                SourceCanSeek, SeekSource, SourceSize
//   output files                 OpenOutput, CommitOutput, DiscardOutput,
//                                OutputCanBeRewritten, RewindOutput
//   deleting the source          DeletingSourceRemovesOutput, DeleteSourceIfUnchanged
//   threads                      StartThread, JoinThread
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <process.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>

#include "platform.h"

namespace {

// errno for a system error, so that the caller's words (strerror) name it as
// they name a failed open on POSIX.
void SetErrnoFrom(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_DRIVE: errno = ENOENT; break;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: errno = EACCES; break;
        case ERROR_FILENAME_EXCED_RANGE: errno = ENAMETOOLONG; break;
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: errno = ENOSPC; break;
        case ERROR_WRITE_PROTECT: errno = EROFS; break;
        case ERROR_INVALID_NAME:
        case ERROR_DIRECTORY: errno = EINVAL; break;
        default: errno = EIO; break;
    }
}

}  // namespace

namespace {

std::wstring Widen(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length > 0 ? length : 0), L'\0');
    if (length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

// A character the code page lacks becomes "?", never a look-alike that
// best-fit mapping would choose ("e" for "é"): a name shown must not
// pass for another name.
std::string Narrow(const std::wstring& wide, UINT codePage) {
    if (wide.empty()) return std::string();
    const DWORD flags = codePage == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS;
    const int length = WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                                           nullptr, nullptr);
    std::string text(static_cast<size_t>(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(codePage, flags, wide.data(), static_cast<int>(wide.size()), &text[0], length, nullptr,
                            nullptr);
    return text;
}

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// A name as the wide API takes it. Long absolute names get the "\\?\" form,
// which lifts the limit of 260 characters.
std::wstring WidePath(const char* path) {
    std::wstring wide = Widen(path);
    if (wide.size() < MAX_PATH - 12 || wide.compare(0, 4, L"\\\\?\\") == 0) return wide;
    const DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return wide;
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(wide.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed) return wide;
    full.resize(length);
    if (full.compare(0, 2, L"\\\\") == 0) return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

bool IsConsole(FILE* out) {
    const intptr_t handle = _get_osfhandle(_fileno(out));
    DWORD mode = 0;
    return handle != -1 && GetConsoleMode(reinterpret_cast<HANDLE>(handle), &mode) != 0;
}

}  // namespace

void PrepareProcess() {}

bool IsPathSeparator(char c) { return c == '/' || c == '\\' || c == ':'; }

bool StdoutIsTerminal() { return IsConsole(stdout); }

bool StderrIsTerminal() { return IsConsole(stderr); }

unsigned AvailableProcessors() {
    DWORD_PTR process = 0;
    DWORD_PTR system = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process, &system) || process == 0) return 1;
    unsigned count = 0;
    for (; process != 0; process &= process - 1) ++count;
    return count;
}

// A console shows every text given as UTF-16, whatever its code page.
bool StdoutIsUtf8Terminal() { return StdoutIsTerminal(); }

bool StderrIsUtf8Terminal() { return StderrIsTerminal(); }

bool WriteToConsole(FILE* out, const std::string& text) {
    if (!IsConsole(out)) return false;
    std::fflush(out);
    const std::wstring wide = Widen(text);
    DWORD written = 0;
    WriteConsoleW(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out))), wide.data(),
                  static_cast<DWORD>(wide.size()), &written, nullptr);
    return true;
}

// The original program's narrow API showed a name in the console's code
// page, with "?" for characters it lacks.
std::string NameForMessage(const std::string& name, bool utf8) {
    if (utf8) return name;
    return Narrow(Widen(name), 932);
}

FILE* OpenSource(const char* path) {
    if (IsStandardStreamName(path)) {
        const int fd = _dup(_fileno(stdin));
        if (fd < 0) return nullptr;
        _setmode(fd, _O_BINARY);
        return _fdopen(fd, "rb");
    }
    // A directory cannot be opened for reading here: it is not found.
    return _wfopen(WidePath(path).c_str(), L"rb");
}

FileIdentity IdentifyOpenFile(FILE* file) {
    FileIdentity identity;
    if (file == nullptr) return identity;
    const intptr_t handle = _get_osfhandle(_fileno(file));
    BY_HANDLE_FILE_INFORMATION info;
    if (handle == -1 || GetFileType(reinterpret_cast<HANDLE>(handle)) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(reinterpret_cast<HANDLE>(handle), &info))
        return identity;
    identity.volume = info.dwVolumeSerialNumber;
    identity.file = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
    identity.regular = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    return identity;
}

bool ReadRegularFileStart(const char* path, unsigned char* bytes, size_t count, size_t* got,
                          FileIdentity* identity) {
    *got = 0;
    HANDLE file = CreateFileW(WidePath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    bool regular = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
    if (regular) {
        identity->volume = info.dwVolumeSerialNumber;
        identity->file = static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow;
        identity->regular = true;
        DWORD read = 0;
        regular = ReadFile(file, bytes, static_cast<DWORD>(count), &read, nullptr) != 0;
        if (regular) *got = read;
    }
    CloseHandle(file);
    return regular;
}

bool SourceCanSeek(FILE* file) {
    const intptr_t handle = _get_osfhandle(_fileno(file));
    return handle != -1 && GetFileType(reinterpret_cast<HANDLE>(handle)) == FILE_TYPE_DISK;
}

bool SeekSource(FILE* file, uint64_t position) {
    return _fseeki64(file, static_cast<__int64>(position), SEEK_SET) == 0;
}

bool SourceSize(FILE* file, uint64_t* size) {
    if (_fseeki64(file, 0, SEEK_END) != 0) return false;
    const __int64 end = _ftelli64(file);
    if (end < 0) return false;
    *size = static_cast<uint64_t>(end);
    return true;
}

namespace {

// The temporary file is deleted when its last handle closes, so that no end
// of the process, not even a killed one, leaves it behind; the commit clears
// that just before moving it into place.
bool SetDeleteOnClose(HANDLE handle, bool remove) {
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = remove ? TRUE : FALSE;
    return SetFileInformationByHandle(handle, FileDispositionInfo, &disposition, sizeof disposition) != 0;
}

FILE* StreamFor(HANDLE handle) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd == -1) {
        CloseHandle(handle);
        return nullptr;
    }
    FILE* file = _fdopen(fd, "wb");
    if (file == nullptr) _close(fd);
    return file;
}

// The directory part of a full name from GetFinalPathNameByHandleW.
std::wstring DirectoryOf(const std::wstring& full) {
    size_t slash = full.size();
    while (slash > 0 && !IsSeparator(full[slash - 1])) --slash;
    return slash > 0 ? full.substr(0, slash - 1) : std::wstring();
}

std::wstring FinalName(HANDLE handle) {
    const DWORD needed = GetFinalPathNameByHandleW(handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (needed == 0) return std::wstring();
    std::wstring name(needed, L'\0');
    const DWORD length = GetFinalPathNameByHandleW(handle, &name[0], needed, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0 || length >= needed) return std::wstring();
    name.resize(length);
    return name;
}

std::wstring FullName(const std::wstring& name) {
    const DWORD needed = GetFullPathNameW(name.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return std::wstring();
    std::wstring full(needed, L'\0');
    const DWORD length = GetFullPathNameW(name.c_str(), needed, &full[0], nullptr);
    if (length == 0 || length >= needed) return std::wstring();
    full.resize(length);
    return full;
}

std::wstring TemporaryName(unsigned attempt) {
    static const wchar_t kLetters[] = L"abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned long long seed = GetTickCount64() ^ (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^
                              (attempt * 0x9E3779B97F4A7C15ull);
    std::wstring name = L".morvalin-";
    for (int i = 0; i < 6; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        name.push_back(kLetters[(seed >> 33) % (sizeof kLetters / sizeof kLetters[0] - 1)]);
    }
    return name;
}

}  // namespace

// What the program keeps of an output being written.
struct OutputState {
    std::string finalPath;  // the file being replaced, its full final name (UTF-8)
    std::string temporary;  // the temporary file beside it, full name (UTF-8)
    uint64_t replacedVolume = 0;  // the file being replaced, to find it again
    uint64_t replacedFile = 0;
};

void OutputStateDeleter::operator()(OutputState* state) const { delete state; }

int OpenOutput(const char* path, OutputFile* output) {
    *output = OutputFile();
    output->state.reset(new (std::nothrow) OutputState);
    if (output->state == nullptr) return 0;
    // Standard output is written directly, wherever the caller put it.
    if (IsStandardStreamName(path)) {
        std::fflush(stdout);
        const int fd = _dup(_fileno(stdout));
        if (fd < 0) return 0;
        _setmode(fd, _O_BINARY);
        output->file = _fdopen(fd, "wb");
        return output->file != nullptr;
    }
    const std::wstring wide = WidePath(path);
    if (wide.empty()) return 0;
    // Opened as a plain write opens it: a read-only file, a directory or a
    // missing folder are refused here.
    HANDLE target = CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (target == INVALID_HANDLE_VALUE) {
        SetErrnoFrom(GetLastError());
        return 0;
    }
    const bool created = GetLastError() != ERROR_ALREADY_EXISTS;
    // Consoles, NUL and pipes are written directly.
    if (GetFileType(target) != FILE_TYPE_DISK) {
        output->file = StreamFor(target);
        return output->file != nullptr;
    }
    // The system's own name for the opened file (links resolved); where it
    // gives none (Wine, for names past 260 characters), the full name given.
    std::wstring final = FinalName(target);
    if (final.empty()) final = FullName(wide);
    const std::wstring directory = DirectoryOf(final);
    BY_HANDLE_FILE_INFORMATION replaced;
    if (GetFileInformationByHandle(target, &replaced)) {
        output->state->replacedVolume = replaced.dwVolumeSerialNumber;
        output->state->replacedFile = static_cast<uint64_t>(replaced.nFileIndexHigh) << 32 | replaced.nFileIndexLow;
    }
    CloseHandle(target);
    // The file this open created only marked the place; the finished PNG
    // takes it, and until then no empty file stands there.
    if (created) DeleteFileW(final.empty() ? wide.c_str() : final.c_str());
    if (final.empty() || directory.empty()) return 0;
    output->state->finalPath = Narrow(final, CP_UTF8);

    for (unsigned attempt = 0; attempt < 100; ++attempt) {
        const std::wstring name = directory + L"\\" + TemporaryName(attempt);
        HANDLE temporary = CreateFileW(name.c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
        if (temporary == INVALID_HANDLE_VALUE) {
            if (GetLastError() == ERROR_FILE_EXISTS) continue;
            return 0;
        }
        if (!SetDeleteOnClose(temporary, true)) {
            CloseHandle(temporary);
            DeleteFileW(name.c_str());
            return 0;
        }
        output->state->temporary = Narrow(name, CP_UTF8);
        output->strategy = OUTPUT_RENAME_NAMED;
        output->file = StreamFor(temporary);
        if (output->file == nullptr) {
            output->state->temporary.clear();
            return 0;
        }
        return 1;
    }
    return 0;
}

namespace {

// Copies the finished PNG over the file it was to replace, which cannot be
// replaced (another program holds it open without letting it be deleted),
// as a plain write would give it: the file opened again must be the one
// first opened; the room is reserved first, so that a full disk stops the
// copy before it touches the old content.
bool WriteInPlace(const std::wstring& finished, const OutputFile* output) {
    HANDLE from = CreateFileW(finished.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (from == INVALID_HANDLE_VALUE) return false;
    HANDLE to = CreateFileW(Widen(output->state->finalPath).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    bool ok = to != INVALID_HANDLE_VALUE;
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER size;
    ok = ok && GetFileInformationByHandle(to, &info) && info.dwVolumeSerialNumber == output->state->replacedVolume &&
         (static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow) == output->state->replacedFile &&
         GetFileSizeEx(from, &size);
    if (ok) {
        LARGE_INTEGER current;
        ok = GetFileSizeEx(to, &current) &&
             (size.QuadPart <= current.QuadPart ||
              (SetFilePointerEx(to, size, nullptr, FILE_BEGIN) && SetEndOfFile(to)));
    }
    LARGE_INTEGER start;
    start.QuadPart = 0;
    ok = ok && SetFilePointerEx(to, start, nullptr, FILE_BEGIN);
    static char buffer[65536];
    for (DWORD got = 0; ok; ) {
        ok = ReadFile(from, buffer, sizeof buffer, &got, nullptr) != 0;
        if (!ok || got == 0) break;
        DWORD put = 0;
        ok = WriteFile(to, buffer, got, &put, nullptr) != 0 && put == got;
    }
    ok = ok && SetFilePointerEx(to, size, nullptr, FILE_BEGIN) && SetEndOfFile(to) && FlushFileBuffers(to);
    if (to != INVALID_HANDLE_VALUE) CloseHandle(to);
    CloseHandle(from);
    return ok;
}

}  // namespace

int CommitOutput(OutputFile* output) {
    bool ok = std::fflush(output->file) == 0 && !std::ferror(output->file);
    // The file written: the output itself, or the new file that takes its
    // name. Written in place, the PNG goes into the old file, which is not
    // identified here.
    const FileIdentity writtenFile = IdentifyOpenFile(output->file);
    if (ok && !output->state->temporary.empty()) {
        const intptr_t handle = _get_osfhandle(_fileno(output->file));
        ok = handle != -1 && SetDeleteOnClose(reinterpret_cast<HANDLE>(handle), false);
    }
    if (std::fclose(output->file) != 0) ok = false;
    output->file = nullptr;
    if (ok) output->written = writtenFile;
    if (output->state->temporary.empty()) return ok;

    const std::wstring temporary = Widen(output->state->temporary);
    if (ok && MoveFileExW(temporary.c_str(), Widen(output->state->finalPath).c_str(),
                          MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) == 0) {
        const DWORD error = GetLastError();
        // Held open by a program that lets it be written but not deleted:
        // it can be written, as it was opened for writing, not replaced.
        ok = error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED;
        if (ok) output->strategy = OUTPUT_IN_PLACE;
        output->written = FileIdentity();
        ok = ok && WriteInPlace(temporary, output);
        DeleteFileW(temporary.c_str());
    } else if (!ok) {
        DeleteFileW(temporary.c_str());
    }
    output->state->temporary.clear();
    return ok;
}

void DiscardOutput(OutputFile* output) {
    if (output->file != nullptr) std::fclose(output->file);
    output->file = nullptr;
    if (!output->state->temporary.empty()) DeleteFileW(Widen(output->state->temporary).c_str());
    output->state->temporary.clear();
}

bool OutputCanBeRewritten(const OutputFile* output) {
    return !output->state->temporary.empty() && output->file != nullptr;
}

bool RewindOutput(OutputFile* output) {
    if (!OutputCanBeRewritten(output)) return false;
    return std::fflush(output->file) == 0 && _chsize_s(_fileno(output->file), 0) == 0 &&
           _fseeki64(output->file, 0, SEEK_SET) == 0;
}

// ---- Deleting the source.

namespace {

HANDLE OpenForIdentity(const char* path) {
    return CreateFileW(WidePath(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

}  // namespace

// Windows replaces a file with other names by renaming over it as any other,
// so that one file under both names is one entry.
bool DeletingSourceRemovesOutput(const char* a, const char* b) {
    HANDLE first = OpenForIdentity(a);
    if (first == INVALID_HANDLE_VALUE) return false;
    HANDLE second = OpenForIdentity(b);
    bool same = false;
    if (second != INVALID_HANDLE_VALUE) {
        BY_HANDLE_FILE_INFORMATION x;
        BY_HANDLE_FILE_INFORMATION y;
        same = GetFileInformationByHandle(first, &x) && GetFileInformationByHandle(second, &y) &&
               x.dwVolumeSerialNumber == y.dwVolumeSerialNumber && x.nFileIndexHigh == y.nFileIndexHigh &&
               x.nFileIndexLow == y.nFileIndexLow;
        CloseHandle(second);
    }
    CloseHandle(first);
    return same;
}

namespace {

// The system's own text for an error, as one line of UTF-8.
std::string SystemMessage(DWORD error) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string message;
    if (length > 0 && text != nullptr) message = Narrow(std::wstring(text, length), CP_UTF8);
    if (text != nullptr) LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == '.'))
        message.pop_back();
    return message.empty() ? "error " + std::to_string(error) : message;
}

bool IsFile(HANDLE handle, const FileIdentity& read) {
    BY_HANDLE_FILE_INFORMATION info;
    return GetFileInformationByHandle(handle, &info) && info.dwVolumeSerialNumber == read.volume &&
           (static_cast<uint64_t>(info.nFileIndexHigh) << 32 | info.nFileIndexLow) == read.file;
}

}  // namespace

SourceDeletion DeleteSourceIfUnchanged(const char* path, const FileIdentity& read, std::string* reason) {
    if (!read.regular) {
        *reason = "it is not a file (a pipe or a device)";
        return SOURCE_LEFT;
    }
    const std::wstring wide = WidePath(path);
    // The entry itself, not what a link names: it is checked and deleted
    // through one handle, so nothing can take its place in between.
    HANDLE entry = CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                               FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (entry == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            *reason = "its name no longer leads to the file read";
            return SOURCE_LEFT;
        }
        *reason = SystemMessage(error);
        return SOURCE_REFUSED;
    }
    bool same = IsFile(entry, read);
    if (!same) {
        // A link: the file it leads to must be the one read.
        HANDLE target = OpenForIdentity(path);
        if (target != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info;
            same = GetFileInformationByHandle(entry, &info) &&
                   (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsFile(target, read);
            CloseHandle(target);
        }
    }
    FILE_DISPOSITION_INFO disposition;
    disposition.DeleteFile = TRUE;
    SourceDeletion result = SOURCE_LEFT;
    if (!same) *reason = "its name now holds another file";
    if (same) {
        if (SetFileInformationByHandle(entry, FileDispositionInfo, &disposition, sizeof disposition) != 0) {
            result = SOURCE_DELETED;
        } else {
            *reason = SystemMessage(GetLastError());
            result = SOURCE_REFUSED;
        }
    }
    CloseHandle(entry);
    return result;
}

// ---- Threads.

struct PlatformThread {
    HANDLE handle;
    void (*run)(void*);
    void* context;
};

namespace {

unsigned __stdcall RunThread(void* argument) {
    PlatformThread* thread = static_cast<PlatformThread*>(argument);
    thread->run(thread->context);
    return 0;
}

}  // namespace

PlatformThread* StartThread(void (*run)(void* context), void* context) {
    PlatformThread* thread = new (std::nothrow) PlatformThread;
    if (thread == nullptr) return nullptr;
    thread->run = run;
    thread->context = context;
    // The size is reserved, not committed: pages are taken as the stack grows.
    const uintptr_t handle = _beginthreadex(nullptr, static_cast<unsigned>(kThreadStackBytes), RunThread, thread,
                                            STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (handle == 0) {
        delete thread;
        return nullptr;
    }
    thread->handle = reinterpret_cast<HANDLE>(handle);
    return thread;
}

void JoinThread(PlatformThread* thread) {
    if (thread == nullptr) return;
    WaitForSingleObject(thread->handle, INFINITE);
    CloseHandle(thread->handle);
    delete thread;
}

bool AddressSpaceLeftFor(size_t bytes) {
    if (bytes == 0) return true;
    void* room = VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS);
    if (room == nullptr) return false;
    VirtualFree(room, 0, MEM_RELEASE);
    return true;
}

// A job object's limit is on memory committed, which a failed allocation
// reports: nothing is killed for going past it.
size_t MemoryLeftInControlGroup() { return SIZE_MAX; }
