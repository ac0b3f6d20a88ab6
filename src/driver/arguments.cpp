#include <cstring>

#include "driver.h"
#include "platform.h"

namespace {

bool IsHelp(const char* arg) {
    return std::strcmp(arg, "-h") == 0 || std::strcmp(arg, "--help") == 0;
}

bool IsVersion(const char* arg) {
    return std::strcmp(arg, "-V") == 0 || std::strcmp(arg, "--version") == 0;
}

// "/d" style options never contain a path separator after the first "/":
// "/home/u/pic.bmp" is a path.
bool IsSlashOption(const char* arg) {
    if (arg[0] != '/') return false;
    for (const char* c = arg + 1; *c != '\0'; ++c)
        if (IsPathSeparator(*c)) return false;
    return true;
}

bool IsOption(const char* arg) {
    return IsSlashOption(arg) || std::strcmp(arg, "-d") == 0 || IsHelp(arg) || IsVersion(arg);
}

}  // namespace

ScanResult ScanArguments(int argc, const char* const* argv, Arguments* arguments) {
    *arguments = Arguments();
    if (argc < 2) return SCAN_USAGE;

    int i = 1;
    while (IsOption(argv[i])) {
        if (IsHelp(argv[i])) return SCAN_HELP;
        if (IsVersion(argv[i])) return SCAN_VERSION;
        // Only the letter after the slash counts: /d, /dd and /delete all
        // ask for deletion; the letter is case-sensitive.
        if (std::strcmp(argv[i], "-d") != 0 && argv[i][1] != 'd') return SCAN_USAGE;
        arguments->deleteSource = true;
        if (++i >= argc) return SCAN_USAGE;
    }

    arguments->source = argv[i];
    // A second name is always the output name, even one that looks like an option.
    if (i + 1 < argc) {
        arguments->output = argv[i + 1];
        for (int k = i + 2; k < argc; ++k) arguments->ignored.push_back(argv[k]);
    } else if (IsStandardStreamName(arguments->source.c_str())) {
        arguments->output = "-";  // a filter: standard input to standard output
    } else {
        arguments->output = arguments->source;
        ChangeExt(&arguments->output, "png");
    }
    return SCAN_CONVERT;
}

size_t FindExt(const std::string& path) {
    // Only the last component can hold the extension: a dot in a directory
    // name must not send the output into another folder.
    for (size_t i = path.size(); i > 0; --i) {
        char c = path[i - 1];
        if (c == '.') return i - 1;
        if (IsPathSeparator(c)) break;
    }
    return path.size();
}

void ChangeExt(std::string* path, const char* ext) {
    path->resize(FindExt(*path));
    path->push_back('.');
    path->append(ext);
}
