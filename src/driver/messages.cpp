#include "messages.h"

#include <cstring>

#include "platform.h"

// The version comes from the build (the project's version), so that the usage
// text, the manual page and the package always agree.
#ifndef MORVALIN_VERSION
#error "MORVALIN_VERSION is set by the build"
#endif

namespace {

struct MessageText {
    const char* cp932;
    const char* utf8;
};

// The code page 932 bytes are spelled out, split wherever a following
// character would otherwise extend a hexadecimal escape.
const MessageText kMessages[MSG_COUNT] = {
    // ReadBmpのエラーです。エラーコード: %d
    {"ReadBmp\x82\xcc\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\x83G\x83\x89\x81[\x83R\x81[\x83h: %d\n",
     "ReadBmpのエラーです。エラーコード: %d\n"},
    // 見つからないファイル: %s
    {"\x8c\xa9\x82\xc2\x82\xa9\x82\xe7\x82\xc8\x82\xa2\x83t\x83@\x83" "C\x83\x8b: %s\n",
     "見つからないファイル: %s\n"},
    // SavePngのエラーです。エラーコード: %d
    {"SavePng\x82\xcc\x83G\x83\x89\x81[\x82\xc5\x82\xb7\x81" "B\x83G\x83\x89\x81[\x83R\x81[\x83h: %d\n",
     "SavePngのエラーです。エラーコード: %d\n"},
    {"\nmorvalin\tversion " MORVALIN_VERSION "\n\n\x83R\x83}\x83\x93\x83h: morvalin [\x83I\x83v\x83V\x83\x87\x83\x93] "
     "(\x83\\\x81[\x83X\x83t\x83@\x83" "C\x83\x8b\x96\xbc) [\x8fo\x97\xcd\x83t\x83@\x83" "C\x83\x8b\x96\xbc] \n\n",
     "\nmorvalin\tversion " MORVALIN_VERSION "\n\nコマンド: morvalin [オプション] (ソースファイル名) [出力ファイル名] \n\n"},
    {"BMP\x82\xcc\x83\\\x81[\x83X\x89\xe6\x91\x9c\x83t\x83@\x83" "C\x83\x8b\x82\xf0\x93\xc7\x82\xdd\x82\xb1"
     "\x82\xdd\x81" "APNG\x8c`\x8e\xae\x82\xc5\x8fo\x97\xcd\x82\xb5\x82\xdc\x82\xb7\x81" "B\n",
     "BMPのソース画像ファイルを読みこみ、PNG形式で出力します。\n"},
    {"\n  \x83I\x83v\x83V\x83\x87\x83\x93: /d        \x8fo\x97\xcd\x8c\xe3\x81" "A\x83\\\x81[\x83X\x83t\x83@\x83"
     "C\x83\x8b\x82\xf0\x8d\xed\x8f\x9c\x82\xb7\x82\xe9\x81" "B\n",
     "\n  オプション: /d        出力後、ソースファイルを削除する。\n"},
};

// Finds the "%d" or "%s" placeholder. Code page 932 trail bytes never take
// the value of "%", so a byte search is safe in both encodings.
const char* FindPlaceholder(const char* text) {
    for (const char* p = std::strchr(text, '%'); p != nullptr; p = std::strchr(p + 1, '%'))
        if (p[1] == 'd' || p[1] == 's') return p;
    return nullptr;
}

}  // namespace

void PrintMessage(FILE* out, MessageId id, const char* argument, bool utf8) {
    const char* text = utf8 ? kMessages[id].utf8 : kMessages[id].cp932;
    // The texts are put together as bytes, not as printf formats, so that
    // neither the locale nor the argument can change how they are read.
    std::string message;
    const char* placeholder = FindPlaceholder(text);
    if (placeholder == nullptr) {
        message = text;
    } else {
        message.assign(text, static_cast<size_t>(placeholder - text));
        message += argument != nullptr ? argument : "";
        message += placeholder + 2;
    }
    if (utf8 && WriteToConsole(out, message)) return;
    std::fwrite(message.data(), 1, message.size(), out);
}

namespace {

// The length of the valid UTF-8 sequence at `text[i]`, or 0: no overlong
// forms, no surrogates, nothing past U+10FFFF.
size_t Utf8SequenceLength(const std::string& text, size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    unsigned low = 0x80, high = 0xBF;  // the second byte's range
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) low = 0xA0;
        if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) low = 0x90;
        if (c == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return 0;
    }
    return length;
}

void AppendEscaped(std::string* shown, const char* prefix, unsigned char code) {
    static const char kHex[] = "0123456789abcdef";
    switch (code) {
        case '\a': *shown += "\\a"; return;
        case '\b': *shown += "\\b"; return;
        case '\t': *shown += "\\t"; return;
        case '\n': *shown += "\\n"; return;
        case '\v': *shown += "\\v"; return;
        case '\f': *shown += "\\f"; return;
        case '\r': *shown += "\\r"; return;
        default:
            *shown += prefix;
            shown->push_back(kHex[code >> 4]);
            shown->push_back(kHex[code & 0xF]);
    }
}

}  // namespace

std::string EscapeForTerminal(const std::string& name, bool utf8) {
    std::string shown;
    for (size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c < 0x20 || c == 0x7F) {
            AppendEscaped(&shown, "\\x", c);
            continue;
        }
        if (c < 0x80) {
            shown.push_back(static_cast<char>(c));
            continue;
        }
        if (!utf8) {
            // A terminal of another encoding may be an 8-bit one, which takes
            // 0x80 to 0x9F as C1 controls (0x9B is CSI) whatever byte comes
            // next: those are shown escaped, every other byte as it is.
            if (c <= 0x9F) AppendEscaped(&shown, "\\x", c);
            else shown.push_back(static_cast<char>(c));
            continue;
        }
        // A UTF-8 terminal may take a byte that is not part of valid UTF-8
        // (0x9B, say) as a C1 control, and U+0080 to U+009F (C2 80 to C2 9F)
        // are C1 controls themselves: both are shown escaped.
        const size_t length = Utf8SequenceLength(name, i);
        if (length == 0) {
            AppendEscaped(&shown, "\\x", c);
        } else if (c == 0xC2 && static_cast<unsigned char>(name[i + 1]) < 0xA0) {
            AppendEscaped(&shown, "\\u00", static_cast<unsigned char>(name[i + 1]));
            ++i;
        } else {
            shown.append(name, i, length);
            i += length - 1;
        }
    }
    return shown;
}

void PrintNote(FILE* err, const char* before, const std::string& name, const char* after, bool terminal,
               bool utf8) {
    const std::string shown = NameForMessage(name, utf8);
    std::string line = "morvalin: ";
    line += before;
    line += terminal ? EscapeForTerminal(shown, utf8) : shown;
    line += after;
    line += '\n';
    if (utf8 && WriteToConsole(err, line)) return;
    std::fwrite(line.data(), 1, line.size(), err);
}

void PrintUsage(FILE* out, bool utf8) {
    PrintMessage(out, MSG_USAGE_TITLE, nullptr, utf8);
    PrintMessage(out, MSG_USAGE_PURPOSE, nullptr, utf8);
    PrintMessage(out, MSG_USAGE_OPTION, nullptr, utf8);
}

void PrintEnglishHelp(FILE* out) {
    std::fputs(
        "\n"
        "Usage: morvalin [/d | -d] source [output]\n"
        "\n"
        "Converts a Windows or OS/2 bitmap into a PNG file: 1, 2, 4, 8, 16, 24 or\n"
        "32 bits per pixel, bit fields, RLE8 and RLE4 (not embedded JPEG or PNG).\n"
        "  source         the bitmap to read\n"
        "  output         the PNG to write; by default the source name with its\n"
        "                 extension replaced by .png (pic.bmp -> pic.png)\n"
        "  /d, -d         delete the source after a successful conversion\n"
        "  -h, --help     show this help\n"
        "  -V, --version  show the version\n"
        "\n",
        out);
    // Telling options from file names, with this system's separators and a
    // file name of its own as the example.
    std::fputs(kWindowsSystem
                   ? "Options come before the source. An option begins with \"/\" and holds no\n"
                     "other \"/\", \"\\\" or \":\" (/photos/pic.bmp is a file name), or is one of\n"
                     "-d, -h, --help, -V, --version; the second name is always the output.\n"
                   : "Options come before the source. An option begins with \"/\" and holds no\n"
                     "other \"/\" (/home/u/pic.bmp is a file name), or is one of -d, -h, --help,\n"
                     "-V, --version; the second name is always the output.\n",
               out);
    std::fputs(
        "One run converts one file: names after the output are ignored, and an\n"
        "output that holds another bitmap is never overwritten.\n"
        "\n"
        "Exit status: 1 = converted, 0 = failed or usage shown (the reverse of the\n"
        "usual habit). Failures print one Japanese line with a code;\n",
        out);
    // The manual page, or the text file beside the program in the Windows zip.
    std::fprintf(out, "%s explains every message and code.\n",
                 kWindowsSystem ? "WINDOWS.txt, beside morvalin.exe," : "\"man morvalin\"");
}

void PrintVersion(FILE* out) { std::fputs("morvalin " MORVALIN_VERSION "\n", out); }
