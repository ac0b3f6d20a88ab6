// The program's fixed texts. Each is stored once in code page 932 (Shift_JIS),
// the bytes the program has always written, and once in UTF-8 for a person
// reading a UTF-8 terminal.
#pragma once

#include <cstdio>
#include <string>

enum MessageId {
    MSG_READ_ERROR,     // reading the bitmap failed, with its code
    MSG_NOT_FOUND,      // the source could not be opened, with its name
    MSG_WRITE_ERROR,    // writing the PNG failed, with its code
    MSG_USAGE_TITLE,    // name, version and synopsis
    MSG_USAGE_PURPOSE,  // what the program does
    MSG_USAGE_OPTION,   // the /d option
    MSG_COUNT
};

// Writes the text with its one "%d" or "%s" replaced by `argument`.
void PrintMessage(FILE* out, MessageId id, const char* argument, bool utf8);

// `name` as it may be shown on a terminal: control characters (below 0x20,
// 0x7F, U+0080 to U+009F and bytes that are not UTF-8 on a UTF-8 terminal,
// bytes 0x80 to 0x9F on any other) become escapes such as "\n" and "\x1b",
// so that no name can move the cursor or send the terminal a command. Every
// other byte stays as typed.
std::string EscapeForTerminal(const std::string& name, bool utf8);

// Writes one English line, "morvalin: " + before + name + after, to `err`
// (standard error). `name` appears as the Japanese messages show names, its
// control characters escaped when `terminal`; a console on Windows gets
// the line as UTF-16 when `utf8`.
void PrintNote(FILE* err, const char* before, const std::string& name, const char* after, bool terminal,
               bool utf8);

// The three parts of the usage text, in order.
void PrintUsage(FILE* out, bool utf8);

// What --help adds after the usage text: the same in English, for readers
// of any language (ASCII in either encoding).
void PrintEnglishHelp(FILE* out);

// "morvalin <version>", for --version.
void PrintVersion(FILE* out);
