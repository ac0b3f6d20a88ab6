// The codes a conversion can end with are listed for users three times:
// the README, the manual page and the note packed with the Windows program.
// Each list holds exactly the codes of the reader's and the writer's own
// lists that a conversion can end with.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "bmp_codes.h"
#include "bmp_rows.h"
#include "png_writer.h"

namespace {

std::string Read(const std::string& name) {
    std::ifstream file(std::string(MORVALIN_SOURCE_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

template <size_t N>
std::set<int> Listed(const CodeMeaning (&list)[N]) {
    std::set<int> codes;
    for (const CodeMeaning& entry : list)
        if (entry.listedForUsers) codes.insert(entry.code);
    return codes;
}

// The numbers `pattern`'s first group matches in `text`.
std::set<int> Matches(const std::string& text, const std::string& pattern) {
    std::set<int> codes;
    const std::regex expression(pattern);
    for (std::sregex_iterator it(text.begin(), text.end(), expression), end; it != end; ++it)
        codes.insert(std::stoi((*it)[1]));
    return codes;
}

// The text from `start` up to the next empty line.
std::string Paragraph(const std::string& text, const std::string& start) {
    const size_t at = text.find(start);
    if (at == std::string::npos) return std::string();
    const size_t end = text.find("\n\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

}  // namespace

TEST(Codes, EveryListForUsersHoldsTheCodesAConversionEndsWith) {
    const std::set<int> read = Listed(kBmpCodes);
    const std::set<int> write = Listed(kPngCodes);
    ASSERT_FALSE(read.empty());

    // "Read error codes: 1 the source ...; 2 not a bitmap ...; ..."
    const std::string readme = Read("README.md");
    const std::string item = "(?:codes:|;)\\s+(\\d+) ";
    EXPECT_EQ(Matches(Paragraph(readme, "Read error codes:"), item), read) << "README";
    EXPECT_EQ(Matches(Paragraph(readme, "Write error codes:"), item), write) << "README";

    // A table row each: "ReadBmp<TAB>4<TAB>T{".
    const std::string manual = Read("doc/morvalin.1.in");
    EXPECT_EQ(Matches(manual, "\\nReadBmp\\t(\\d+)\\t"), read) << "manual page";
    EXPECT_EQ(Matches(manual, "\\nSavePng\\t(\\d+)\\t"), write) << "manual page";

    // An indented line each, below its heading.
    const std::string windows = Read("doc/WINDOWS.txt");
    const size_t readAt = windows.find("Read error codes:");
    const size_t writeAt = windows.find("Write error codes:");
    ASSERT_NE(readAt, std::string::npos);
    ASSERT_NE(writeAt, std::string::npos);
    const std::string line = "\\n  (\\d+) +";
    EXPECT_EQ(Matches(windows.substr(readAt, writeAt - readAt), line), read) << "WINDOWS.txt";
    EXPECT_EQ(Matches(windows.substr(writeAt, windows.find("\n\n\n", writeAt) - writeAt), line), write)
        << "WINDOWS.txt";
}

// The English line after a failure says what the code means where nothing
// more precise is known: every code of the reader's and the writer's lists
// has its own words.
TEST(Codes, EachCodeHasWordsOfItsOwn) {
    std::set<std::string> words;
    size_t entries = 0;
    for (const CodeMeaning& entry : kBmpCodes) {
        ++entries;
        words.insert(entry.words);
        EXPECT_EQ(DescribeReadFailure(BmpRows(), entry.code), entry.words) << entry.code;
    }
    EXPECT_EQ(words.size(), entries);
    words.clear();
    entries = 0;
    for (const CodeMeaning& entry : kPngCodes) {
        ++entries;
        words.insert(entry.words);
        EXPECT_EQ(DescribeWriteFailure(PngWriteReport(), entry.code), entry.words) << entry.code;
    }
    EXPECT_EQ(words.size(), entries);
}
