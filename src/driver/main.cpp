#include "driver.h"

// Exit status 1 means the picture was converted and 0 means usage or failure:
// the reverse of the usual habit, kept because scripts rely on it.
#ifdef _WIN32
#include <windows.h>

#include <string>
#include <vector>

// Windows hands the command line over as UTF-16; the program works in UTF-8,
// so that any name Windows accepts reaches the file calls intact.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        const int length = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string argument(static_cast<size_t>(length > 1 ? length - 1 : 0), '\0');
        if (length > 1) WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, &argument[0], length, nullptr, nullptr);
        arguments.push_back(argument);
    }
    std::vector<const char*> pointers;
    for (const std::string& argument : arguments) pointers.push_back(argument.c_str());
    pointers.push_back(nullptr);
    return MorvalinMain(argc, pointers.data());
}
#else
int main(int argc, char** argv) { return MorvalinMain(argc, argv); }
#endif
