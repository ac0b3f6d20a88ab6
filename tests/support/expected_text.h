// The program's messages as it writes them to pipes and files (code page 932).
#pragma once

#include <string>

std::string ReadError(int code);
std::string WriteError(int code);
std::string NotFound(const std::string& name);
