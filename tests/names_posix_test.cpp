// Names on POSIX, where a backslash and a colon are ordinary characters.
#include <gtest/gtest.h>

#include <string>

#include "driver.h"

TEST(OutputName, BackslashAndColonAreOrdinaryCharacters) {
    EXPECT_EQ(FindExt("old.dir\\pic"), 3u);
    std::string path = "old.dir\\pic";
    ChangeExt(&path, "png");
    EXPECT_EQ(path, "old.png");
    path = "C:x.y";
    ChangeExt(&path, "png");
    EXPECT_EQ(path, "C:x.png");
}

TEST(ArgumentScan, ABackslashDoesNotEndAnOption) {
    const char* argv[] = {"morvalin", "/d\\x", "pic.bmp"};
    Arguments arguments;
    EXPECT_EQ(ScanArguments(3, argv, &arguments), SCAN_CONVERT);
    EXPECT_TRUE(arguments.deleteSource);
}
