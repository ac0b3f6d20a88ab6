#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "messages.h"

namespace {

std::string Printed(MessageId id, const char* argument, bool utf8) {
    FILE* out = std::tmpfile();
    if (out == nullptr) return "<no temporary file>";
    PrintMessage(out, id, argument, utf8);
    std::string text;
    std::rewind(out);
    for (int c = std::fgetc(out); c != EOF; c = std::fgetc(out)) text.push_back(static_cast<char>(c));
    std::fclose(out);
    return text;
}

}  // namespace

TEST(Messages, PlaceholderTakesTheArgumentVerbatim) {
    EXPECT_EQ(Printed(MSG_READ_ERROR, "-1", false),
              "ReadBmp\x82\xcc\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\x83G\x83\x89\x81[\x83R\x81[\x83h: -1\n");
    // A file name holding "%s" or "%n" is printed as it stands.
    EXPECT_EQ(Printed(MSG_NOT_FOUND, "%s%n.bmp", true), "見つからないファイル: %s%n.bmp\n");
    EXPECT_EQ(Printed(MSG_WRITE_ERROR, "999", true), "SavePngのエラーです。エラーコード: 999\n");
}

TEST(Messages, NamesShownOnATerminalHaveTheirControlCharactersEscaped) {
    struct Case {
        std::string name;
        bool utf8;
        std::string shown;
    };
    const Case cases[] = {
        {"plain name.bmp", false, "plain name.bmp"},
        {"line\nbreak.bmp", true, "line\\nbreak.bmp"},
        {"\x1b]0;title\a\x1b[31mred.bmp", true, "\\x1b]0;title\\a\\x1b[31mred.bmp"},
        {std::string("nul\0x", 5), false, "nul\\x00x"},
        {"tab\tcr\rdel\x7f.bmp", false, "tab\\tcr\\rdel\\x7f.bmp"},
        // U+009B, the one-character CSI, in UTF-8; an ordinary accent stays.
        {"csi\xc2\x9b" "31m\xc3\xa9.bmp", true, "csi\\u009b31m\xc3\xa9.bmp"},
        // Elsewhere a terminal may be an 8-bit one, where 0x80 to 0x9F are C1
        // controls (0x9B CSI, 0x9D OSC) whatever follows: escaped, even where
        // code page 932 would read them as a character's halves.
        {"\x83\xc2\x9b", false, "\\x83\xc2\\x9b"},
        {"csi\x9b" "2Josc\x9d" "0;t\x07\xe9.bmp", false, "csi\\x9b2Josc\\x9d0;t\\a\xe9.bmp"},
        {"back\\slash.bmp", true, "back\\slash.bmp"},
        // Bytes that are not UTF-8 (a lone 0x9B, a cut sequence, an overlong
        // form, a surrogate) are shown as bytes; four-byte characters stay.
        {"raw\x9b" "31m.bmp", true, "raw\\x9b31m.bmp"},
        {"cut\xe2\x82.bmp", true, "cut\\xe2\\x82.bmp"},
        {"long\xc0\x9b.bmp", true, "long\\xc0\\x9b.bmp"},
        {"half\xed\xa0\x80.bmp", true, "half\\xed\\xa0\\x80.bmp"},
        {"\xf0\x9f\x98\x80.bmp", true, "\xf0\x9f\x98\x80.bmp"},
    };
    for (const Case& c : cases) EXPECT_EQ(EscapeForTerminal(c.name, c.utf8), c.shown) << c.shown;
}
