// Names on Windows, where "\\", "/" and a drive's ":" end a component.
#include <gtest/gtest.h>

#include <string>

#include "driver.h"

TEST(OutputName, WindowsSeparatorsAndDrives) {
    struct Case {
        const char* path;
        const char* png;
    };
    // Were the backslash not a separator, the dot in "old.dir" would start the extension and the
    // first path would become "old.png". The share name "share.x" tests the same in a network
    // path.
    const Case cases[] = {
        {"old.dir\\pic", "old.dir\\pic.png"},
        {"C:\\pics\\a.bmp", "C:\\pics\\a.png"},
        {"C:pic", "C:pic.png"},
        {"C:pic.bmp", "C:pic.png"},
        {"\\\\server\\share.x\\pic", "\\\\server\\share.x\\pic.png"},
    };
    for (const Case& c : cases) {
        std::string path = c.path;
        ChangeExt(&path, "png");
        EXPECT_EQ(path, c.png) << c.path;
    }
}

TEST(ArgumentScan, PathsWithBackslashesAreNames) {
    const char* argv[] = {"morvalin", "/d", "\\\\server\\share\\a.bmp"};
    Arguments arguments;
    EXPECT_EQ(ScanArguments(3, argv, &arguments), SCAN_CONVERT);
    EXPECT_TRUE(arguments.deleteSource);
    EXPECT_EQ(arguments.source, "\\\\server\\share\\a.bmp");
    const char* drive[] = {"morvalin", "/d\\x", "pic.bmp"};
    // The backslash makes "/d\x" a name, so it becomes the source. `arguments` still holds true
    // from the first scan, so the false below also shows that a scan resets the flag.
    EXPECT_EQ(ScanArguments(3, drive, &arguments), SCAN_CONVERT);
    EXPECT_FALSE(arguments.deleteSource);
    EXPECT_EQ(arguments.source, "/d\\x");
}
