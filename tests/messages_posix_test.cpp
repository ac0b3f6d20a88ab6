// The message texts' two encodings, compared through iconv (POSIX).
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "messages.h"

namespace {

// Failures come back as text in angle brackets, so the comparison fails and shows the reason.
std::string Cp932ToUtf8(const std::string& text) {
    iconv_t cd = iconv_open("UTF-8", "CP932");
    if (cd == reinterpret_cast<iconv_t>(-1)) return "<no CP932 converter>";
    std::string in = text;
    // Four bytes per input byte always suffice: a UTF-8 character takes at most four, and a CP932
    // character at least one.
    std::string out(text.size() * 4, '\0');
    char* inPtr = in.data();
    char* outPtr = out.data();
    size_t inLeft = in.size();
    size_t outLeft = out.size();
    size_t done = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1)) return "<invalid CP932>";
    // `outLeft` now counts the unused bytes, which are cut off.
    out.resize(out.size() - outLeft);
    return out;
}

}  // namespace

TEST(Messages, BothEncodingsOfEveryTextAgree) {
    for (int id = 0; id < MSG_COUNT; ++id) {
        const MessageText& text = GetMessageText(static_cast<MessageId>(id));
        EXPECT_EQ(Cp932ToUtf8(text.cp932), text.utf8) << "message " << id;
    }
}
