/*
 * Builds the exact bytes the tests expect for each message, passing every one through AsWritten so
 * that its line feeds match the platform's.
 */
#include "expected_text.h"

#include "run_tool.h"

std::string AsWritten(const std::string& text) {
    std::string written;
    for (char c : text) {
        if (c == '\n') written += LineEnd();
        else written.push_back(c);
    }
    return written;
}

ProgramText ReadError(int code) {
    // The literal is split before "B" because a hex escape takes in every hex digit after it.
    return AsWritten("ReadBmp\x82\xcc\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\x83G\x83\x89\x81[\x83R\x81[\x83h: " +
                     std::to_string(code) + "\n");
}

ProgramText WriteError(int code) {
    return AsWritten("SavePng\x82\xcc\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\x83G\x83\x89\x81[\x83R\x81[\x83h: " +
                     std::to_string(code) + "\n");
}

ProgramText NotFound(const std::string& name) {
    return AsWritten("\x8c\xa9\x82\xc2\x82\xa9\x82\xe7\x82\xc8\x82\xa2\x83t\x83@\x83" "C\x83\x8b: " + name + "\n");
}
