// Everything that differs between operating systems lives here: path
// separators, the terminal's encoding, file identity and the way an output
// file is written safely. The rest of the program is portable C++.
#pragma once

#include <cstdio>
#include <string>

// "/" on POSIX; "/" and "\" on Windows. On POSIX a backslash is an ordinary
// file-name character.
bool IsPathSeparator(char c);

// True when standard output is a terminal whose locale uses UTF-8, so that
// messages can be shown in a form a person can read there.
bool StdoutIsUtf8Terminal();

// True when both names designate one existing file (same device and inode).
bool SameFile(const char* a, const char* b);

// An output file that only appears under its name once it is complete. The
// data goes to a temporary file in the target's directory, which is renamed
// over the target after a successful close; a failure removes it, so the
// target is never left partial or destroyed. Targets that are not regular
// files (terminals, pipes, devices) are written directly.
struct OutputFile {
    FILE* file = nullptr;
    std::string target;     // the output name with symbolic links followed
    std::string temporary;  // empty when writing directly
};

// Opens the output for writing; 0 when a plain open for writing would fail
// (missing directory, unwritable existing file, a directory...) or the
// temporary file cannot be created.
[[nodiscard]] int OpenOutput(const char* path, OutputFile* output);

// Flushes and closes the file and moves it into place. 0 when any of that
// failed (a full disk shows up here); the temporary file is then removed.
[[nodiscard]] int CommitOutput(OutputFile* output);

// Closes the file and removes the temporary file, leaving the target as it was.
void DiscardOutput(OutputFile* output);
