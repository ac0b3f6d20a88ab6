/*
 * Checks, by calling the functions directly on strings, how an output name is derived and how a
 * command line is read. The two meet when only a source is given: the scan then yields that name
 * with its extension replaced, as "pic.bmp" gives "pic.png". Paths here use only "/" as a
 * separator.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver.h"

TEST(OutputName, ExtensionIsReplacedInTheLastComponentOnly) {
    struct Case {
        const char* path;
        // Index of the dot that starts the extension, or the length of the path when there is
        // none: 11 for both "old.dir/pic" and "old.dir/pic.bmp".
        size_t ext;
        const char* png;
    };
    const Case cases[] = {
        {"pic.bmp", 3, "pic.png"},
        {"pic", 3, "pic.png"},
        {"pic.", 3, "pic.png"},
        {"a.b.bmp", 3, "a.b.png"},
        {".bmp", 0, ".png"},
        {"", 0, ".png"},
        {"old.dir/pic", 11, "old.dir/pic.png"},
        {"old.dir/pic.bmp", 11, "old.dir/pic.png"},
        {"dir/.bmp", 4, "dir/.png"},
        {"/abs/x.y/z", 10, "/abs/x.y/z.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FindExt(c.path), c.ext) << c.path;
        std::string path = c.path;
        ChangeExt(&path, "png");
        EXPECT_EQ(path, c.png) << c.path;
    }
}

TEST(ArgumentScan, TableOfCommandLines) {
    struct Case {
        std::vector<const char*> args;  // without the program name
        ScanResult result;
        bool deleteSource;
        const char* source;
        const char* output;
    };
    // Options count only before the first file name, so "/d" after "pic.bmp" is the output. "/dd"
    // and "/delete" act as "/d", but a second slash makes "/d/" a name, and "-dd" is a name too.
    const Case cases[] = {
        {{}, SCAN_USAGE, false, "", ""},
        {{"/d"}, SCAN_USAGE, true, "", ""},
        {{"/D", "pic.bmp"}, SCAN_USAGE, false, "", ""},
        {{"/x", "pic.bmp"}, SCAN_USAGE, false, "", ""},
        {{"/", "pic.bmp"}, SCAN_USAGE, false, "", ""},
        {{"-h"}, SCAN_HELP, false, "", ""},
        {{"--help", "pic.bmp"}, SCAN_HELP, false, "", ""},
        {{"/d", "-h", "pic.bmp"}, SCAN_HELP, true, "", ""},
        {{"-V"}, SCAN_VERSION, false, "", ""},
        {{"--version", "pic.bmp"}, SCAN_VERSION, false, "", ""},
        {{"pic.bmp", "-V"}, SCAN_CONVERT, false, "pic.bmp", "-V"},
        {{"pic.bmp"}, SCAN_CONVERT, false, "pic.bmp", "pic.png"},
        {{"/d", "pic.bmp"}, SCAN_CONVERT, true, "pic.bmp", "pic.png"},
        {{"/dd", "pic.bmp"}, SCAN_CONVERT, true, "pic.bmp", "pic.png"},
        {{"/delete", "pic.bmp"}, SCAN_CONVERT, true, "pic.bmp", "pic.png"},
        {{"-d", "pic.bmp"}, SCAN_CONVERT, true, "pic.bmp", "pic.png"},
        {{"/d", "/d", "pic.bmp"}, SCAN_CONVERT, true, "pic.bmp", "pic.png"},
        {{"pic.bmp", "/d"}, SCAN_CONVERT, false, "pic.bmp", "/d"},
        {{"pic.bmp", "out.png", "extra"}, SCAN_CONVERT, false, "pic.bmp", "out.png"},
        // Absolute paths are file names, not options.
        {{"/data/a.bmp", "b.bmp"}, SCAN_CONVERT, false, "/data/a.bmp", "b.bmp"},
        {{"/d", "/home/u/pic.bmp"}, SCAN_CONVERT, true, "/home/u/pic.bmp", "/home/u/pic.png"},
        {{"/d/", "x.png"}, SCAN_CONVERT, false, "/d/", "x.png"},
        // Other dash arguments are file names.
        {{"-x.bmp"}, SCAN_CONVERT, false, "-x.bmp", "-x.png"},
        {{"--d", "o.png"}, SCAN_CONVERT, false, "--d", "o.png"},
        {{"-dd"}, SCAN_CONVERT, false, "-dd", "-dd.png"},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"morvalin"};
        // The list has no closing null pointer, so the scan has to stop by the count it is given.
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string line;
        for (const char* a : c.args) line += std::string(a) + " ";
        // Fresh for each row, so nothing set by one command line carries over to the next.
        Arguments arguments;
        ScanResult result = ScanArguments(static_cast<int>(argv.size()), argv.data(), &arguments);
        EXPECT_EQ(result, c.result) << line;
        // The remaining fields are compared only for rows that convert; usage, help and version
        // rows are checked by result alone.
        if (result != SCAN_CONVERT) continue;
        EXPECT_EQ(arguments.deleteSource, c.deleteSource) << line;
        EXPECT_EQ(arguments.source, c.source) << line;
        EXPECT_EQ(arguments.output, c.output) << line;
    }
}
