// Results as every room gives them: 1 for success, or 0 with a 16-bit code
// stored through an out-parameter the caller may leave out.
#pragma once

#include <cstddef>
#include <cstdint>

inline int Fail(int16_t* code, int16_t reason) {
    if (code != nullptr) *code = reason;
    return 0;
}

// One code of a room's list: what it means, in the words of the English
// line that follows a failure where nothing more precise is known, and
// whether a conversion can end with it, which the README, the manual page
// and WINDOWS.txt then list (the tests compare them).
struct CodeMeaning {
    int16_t code;
    const char* words;
    bool listedForUsers;
};

// The words of `code` in `list`, or null for a code not in it.
template <size_t N>
const char* WordsOf(const CodeMeaning (&list)[N], int16_t code) {
    for (const CodeMeaning& entry : list)
        if (entry.code == code) return entry.words;
    return nullptr;
}
