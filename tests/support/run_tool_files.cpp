// File helpers of the tests, the same on every system.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <gtest/gtest.h>

#include "run_tool.h"

// A directory that can't be opened gives an empty list, and an error on the way ends the list
// early; neither throws.
std::vector<std::string> ListDirectory(const std::string& path) {
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator entry(path, error), end; !error && entry != end;
         entry.increment(error))
        names.push_back(entry->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A missing file gives an empty vector, just as an empty file does; FileExists tells them apart.
std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string& path) {
    std::error_code error;
    return std::filesystem::exists(path, error);
}

// Also false when the directory is already there, and missing parents are not made.
bool MakeDirectory(const std::string& path) {
    std::error_code error;
    return std::filesystem::create_directory(path, error);
}

void RemoveFile(const std::string& path) {
    std::error_code error;
    std::filesystem::remove(path, error);
}

// The cast to std::string keeps PrintToString from choosing this same function again and recursing
// without end.
void PrintTo(const ProgramText& text, std::ostream* out) {
    *out << ::testing::PrintToString(static_cast<const std::string&>(text));
    const std::string utf8 = TextAsUtf8(text);
    // Plain ASCII reads the same in both encodings, so it is shown once.
    if (!utf8.empty() && utf8 != text) *out << "\n    as text: " << utf8;
}
