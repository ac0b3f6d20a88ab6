// The command line: argument scan, output-name derivation and the run of one
// conversion.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "png_writer.h"

struct Arguments {
    bool deleteSource = false;
    std::string source;
    std::string output;
    // Names after the output: one conversion per run takes none of them,
    // but a shell's glob can put them there, so each is named on standard
    // error.
    std::vector<std::string> ignored;
};

enum ScanResult {
    SCAN_CONVERT,  // arguments are complete: run the conversion
    SCAN_USAGE,    // show the usage text and exit with status 0
    SCAN_HELP,     // the usage text and an English summary, status 0
    SCAN_VERSION,  // the name and version, status 0
};

// Reads `morvalin [/d] source [output]`. An option begins with "/" and has no
// further "/", so absolute paths stay file names; "-d" is accepted as "/d",
// "-h" and "--help" ask for help, "-V" and "--version" for the version.
ScanResult ScanArguments(int argc, const char* const* argv, Arguments* arguments);

// Position of the extension's dot in the last path component, or the length
// of the path when that component has none (0 for an empty path).
size_t FindExt(const std::string& path);

// Replaces the extension of the last path component with `ext`, or appends it.
void ChangeExt(std::string* path, const char* ext);

// What standard output or standard error is: a terminal gets names with
// their control characters shown escaped, and a UTF-8 terminal gets UTF-8
// text.
struct Console {
    bool terminal = false;
    bool utf8 = false;
};

// Reads, reduces and writes one picture, printing the fixed messages to `out`
// and English notes to `err`, with the writer's settings as MorvalinMain
// read them from the environment. Returns the exit status: 1 after a
// conversion, 0 after any failure.
int RunConversion(const Arguments& arguments, const PngWriteSettings& settings, FILE* out, const Console& console,
                  FILE* err,
                  const Console& errConsole);

// The whole program behind main(). With `fallbackIsError` (the tests' build
// of the program, never the one users run), a stream of the threads that
// is not kept fails the conversion with a note on standard error, so that
// no test passes on libpng's work alone.
int MorvalinMain(int argc, const char* const* argv, bool fallbackIsError = false);
