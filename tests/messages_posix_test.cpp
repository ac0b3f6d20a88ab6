// The message texts' two encodings, compared through iconv (POSIX).
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdio>
#include <string>

#include "messages.h"

namespace {

// Failures come back as bracketed text, so the caller's comparison fails and shows the reason.
std::string Cp932ToUtf8(const std::string& text) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no CP932 converter>";
    std::string in = text;
    // Four bytes per input byte always suffice: a one-byte half-width kana such as 0xB1 grows to
    // three, EF BD B1.
    std::string out(text.size() * 4, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    size_t inLeft = in.size();
    size_t outLeft = out.size();
    size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1)) return "<invalid CP932>";
    // iconv lowered outLeft by what it wrote, so the difference is the converted length.
    out.resize(out.size() - outLeft);
    return out;
}

// What the program prints of a message, in one encoding.
std::string Printed(MessageId id, bool utf8) {
    FILE* file = std::tmpfile();
    if (file == nullptr) return "<no temporary file>";
    PrintMessage(file, id, "x.bmp", utf8);
    std::string text;
    // A stream must be repositioned between writing and reading.
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(static_cast<char>(c));
    std::fclose(file);
    return text;
}

}  // namespace

TEST(Messages, BothEncodingsOfEveryTextAgree) {
    for (int id = 0; id < MSG_COUNT; ++id) {
        const std::string utf8 = Printed(static_cast<MessageId>(id), true);
        // Two empty texts would agree below, so emptiness is checked separately.
        EXPECT_FALSE(utf8.empty()) << "message " << id;
        EXPECT_EQ(Cp932ToUtf8(Printed(static_cast<MessageId>(id), false)), utf8) << "message " << id;
    }
}
