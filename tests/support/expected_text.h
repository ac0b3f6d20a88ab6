// The program's messages as it writes them to pipes and files (code page 932).
#pragma once

#include <string>

#include "run_tool.h"

// `text` with each line feed as the program writes it on this system to a
// pipe or file: a line feed, or CR LF on Windows, where standard output is in
// text mode.
std::string AsWritten(const std::string& text);

ProgramText ReadError(int code);
ProgramText WriteError(int code);
ProgramText NotFound(const std::string& name);
