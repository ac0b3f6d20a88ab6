// Runs morvalin.exe on Windows: CreateProcessW with its standard output and
// error redirected to files, as a batch file's redirection would.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "run_tool.h"

namespace {

std::wstring Widen(const std::string& text) {
    // The conversion call treats a length of 0 as an error, so empty text is answered here.
    if (text.empty()) return std::wstring();
    // The first call only measures and the second fills. With the size passed explicitly, no
    // terminator is counted.
    const int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &wide[0], length);
    return wide;
}

// One argument quoted as the C runtime's command-line parser reads it back.
std::wstring Quote(const std::wstring& argument) {
    // Backslashes are special only in front of a quote, so an argument without blanks or quotes
    // can go as it is. An empty one needs its quotes, or it would vanish from the command line.
    if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) return argument;
    std::wstring quoted = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes before a quote are doubled and one more escapes the quote itself: one
        // backslash and a quote become three backslashes and a quote. Before any other character
        // they are written as counted.
        if (c == L'"') quoted.append(2 * backslashes + 1, L'\\');
        else quoted.append(backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    // Trailing backslashes are doubled so that the closing quote still closes: a folder name with
    // a space that ends in one backslash gets two.
    quoted.append(2 * backslashes, L'\\');
    quoted.push_back(L'"');
    return quoted;
}

// morvalin.exe beside the folder of this test program.
std::wstring ProgramPath() {
    wchar_t self[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::filesystem::path tests(std::wstring(self, length));
    // The first parent_path drops the file name, the second the folder.
    return (tests.parent_path().parent_path() / L"morvalin.exe").wstring();
}

HANDLE CaptureFile(const std::wstring& path) {
    // TRUE makes the handle inheritable; without it the child could not write to the file.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    // The file goes away when its last handle is closed, so it has to be read through this handle
    // while that is still open.
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

std::string ReadBack(HANDLE file) {
    std::string text;
    // The child wrote through an inherited copy of this handle, which shares the file position, so
    // reading must start by going back to 0.
    SetFilePointer(file, 0, nullptr, FILE_BEGIN);
    char buffer[4096];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
    return text;
}

std::wstring TemporaryFolder() {
    wchar_t base[MAX_PATH + 1];
    // The path comes back with a trailing backslash, so callers append a name directly. The
    // returned length leaves out the terminator.
    const DWORD length = GetTempPathW(MAX_PATH + 1, base);
    return std::wstring(base, length);
}

// Starts morvalin.exe with `args` in `cwd` and the given standard output
// and error. Wine now and then refuses a start while it is busy; a second
// try tells that apart from a real failure.
bool Launch(const std::vector<std::string>& args, const std::string& cwd, HANDLE out, HANDLE err,
            PROCESS_INFORMATION* process, DWORD* failure) {
    const std::wstring program = ProgramPath();
    // The program's own path goes first, as the child takes the first item of the line as its
    // argv[0].
    std::wstring line = Quote(program);
    for (const std::string& argument : args) line += L" " + Quote(Widen(argument));
    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    // With this flag all three handles are taken from startup, so standard input has to be filled
    // in too.
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    const std::wstring directory = Widen(cwd);
    // Tries three times with a pause of 100 ms after each failure; `failure` ends up with the
    // error of the last try.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // CreateProcessW may write to the command line, so it gets the string's own buffer. The
        // TRUE lets the child inherit the output handles.
        if (CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr,
                           directory.empty() ? nullptr : directory.c_str(), &startup, process))
            return true;
        *failure = GetLastError();
        Sleep(100);
    }
    return false;
}

int ExitStatusOf(HANDLE process) {
    // Waits without a time limit. Read earlier, the exit code would be the "still active" value
    // instead of the real one.
    WaitForSingleObject(process, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process, &status);
    // Codes above 0x7FFFFFFF turn negative: an access violation, 0xC0000005, becomes -1073741819.
    return static_cast<int>(status);
}

// Processes started and not yet waited for. Holding the handle keeps the
// process id from being reused.
std::map<int, HANDLE>& Started() {
    static std::map<int, HANDLE> started;
    return started;
}

}  // namespace

RunResult RunMorvalin(const std::vector<std::string>& args, const std::string& cwd) {
    const std::wstring folder = TemporaryFolder();
    // A new name for every run: a file deleted on close may still be going
    // when the next run asks for its name.
    static unsigned runs = 0;
    // The process id keeps test programs running side by side apart, and the counter keeps the
    // runs within one apart.
    const std::wstring tag = std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(++runs);
    HANDLE out = CaptureFile(folder + L"morvalin-out-" + tag);
    HANDLE err = CaptureFile(folder + L"morvalin-err-" + tag);
    RunResult result;
    PROCESS_INFORMATION process = {};
    DWORD failure = 0;
    bool started = false;
    if (out == INVALID_HANDLE_VALUE || err == INVALID_HANDLE_VALUE) failure = GetLastError();
    else started = Launch(args, cwd, out, err, &process, &failure);
    // exitStatus stays -1 in this case, and the reason is put where the program's error output
    // would be.
    if (!started) result.err = "could not start morvalin.exe: error " + std::to_string(failure);
    if (started) {
        result.exitStatus = ExitStatusOf(process.hProcess);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
        // The output is read only after the program has ended, so nothing is still being written.
        result.out = ReadBack(out);
        result.err = ReadBack(err);
    }
    // These closes delete the files, which is why they come after ReadBack.
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    return result;
}

int StartMorvalin(const std::vector<std::string>& args, const std::string& cwd, const StartOptions& options) {
    // Environments, signals and size limits are POSIX matters.
    if (!options.environment.empty() || !options.ignoredSignals.empty() || options.fileSizeLimit >= 0) return -1;
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
    PROCESS_INFORMATION process = {};
    DWORD failure = 0;
    const bool started = nul != INVALID_HANDLE_VALUE && Launch(args, cwd, nul, nul, &process, &failure);
    // The child has its own inherited handle to NUL, so this one is no longer needed.
    if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
    if (!started) return -1;
    CloseHandle(process.hThread);
    const int pid = static_cast<int>(process.dwProcessId);
    // The process handle stays open here until WaitFor takes it out and closes it.
    Started()[pid] = process.hProcess;
    return pid;
}

RunResult WaitFor(int pid) {
    RunResult result;
    const auto found = Started().find(pid);
    // An id that was never started here, or was already waited for, gives the default result with
    // exitStatus -1.
    if (found == Started().end()) return result;
    result.exitStatus = ExitStatusOf(found->second);
    CloseHandle(found->second);
    Started().erase(found);
    return result;
}

TempDir::TempDir() {
    const std::wstring base = TemporaryFolder() + L"morvalin-test-" + std::to_wstring(GetCurrentProcessId()) + L"-";
    for (unsigned attempt = 0;; ++attempt) {
        const std::wstring candidate = base + std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(attempt);
        // Creating the directory is itself the test for a free name: checking first would leave a
        // gap in which another process could take it. If the name exists, the next attempt number
        // is tried.
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = std::filesystem::path(candidate).string();
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) return;
    }
}

TempDir::~TempDir() {
    std::error_code error;
    // With the error code a failed removal is dropped and not thrown out of the destructor.
    std::filesystem::remove_all(path_, error);
}

std::vector<std::string> TempDir::List() const { return ListDirectory(path_); }

const char* LineEnd() { return "\r\n"; }

std::string TextAsUtf8(const std::string& text) {
    if (text.empty()) return std::string();
    // The flag makes the call return 0 for bytes that are not valid in code page 932, where it
    // would otherwise put in substitute characters.
    const int wide = MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (wide <= 0) return std::string();
    std::wstring utf16(static_cast<size_t>(wide), L'\0');
    MultiByteToWideChar(932, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), &utf16[0], wide);
    // Windows converts by way of UTF-16, and each step is measured first: a two-byte kanji is one
    // UTF-16 unit and then three bytes of UTF-8.
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), wide, &utf8[0], bytes, nullptr, nullptr);
    return utf8;
}
