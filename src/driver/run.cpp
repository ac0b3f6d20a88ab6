#include <cstdio>
#include <string>

#include "color.h"
#include "conversion.h"
#include "driver.h"
#include "image.h"
#include "messages.h"
#include "platform.h"
#include "progress_display.h"
#include "png_writer.h"
#include "progress.h"

namespace {

// True when the output's name holds a bitmap other than the source: a
// second bitmap on the command line is a glob's doing (`morvalin *.bmp`), not
// a name for the PNG, and must not be lost. The source itself as output is
// the in-place conversion it always was. A name this user cannot read is
// written as a plain write would be.
bool OutputIsAnotherBitmap(const char* output, const FileIdentity& source) {
    unsigned char start[2];
    size_t got = 0;
    FileIdentity target;
    if (!ReadRegularFileStart(output, start, sizeof start, &got, &target)) return false;
    if (got < 2 || start[0] != 'B' || start[1] != 'M') return false;
    return !(source.regular && target.volume == source.volume && target.file == source.file);
}

// The English line that follows a failure's Japanese one, on standard
// error: which file, and why, in the system's words where it gave them.
void SayWhy(FILE* err, const Console& errConsole, const std::string& name, const std::string& reason,
            const char* side, int16_t code) {
    const std::string after = ": " + reason + " (" + side + " error " + std::to_string(code) + ")";
    PrintNote(err, "", name, after.c_str(), errConsole.terminal, errConsole.utf8);
}

}  // namespace

int RunConversion(const Arguments& arguments, const PngWriteSettings& settings, FILE* out, const Console& console,
                  FILE* err,
                  const Console& errConsole) {
    const char* source = arguments.source.c_str();
    const char* output = arguments.output.c_str();
    const bool utf8 = console.utf8;
    for (const std::string& name : arguments.ignored)
        PrintNote(err, "ignored: ", name, "", errConsole.terminal, errConsole.utf8);

    // Only the conversion's own output goes to standard output; its
    // progress, on a terminal, goes to standard error.
    Progress done;
    ProgressDisplay progress(StderrIsTerminal() ? stderr : nullptr, &done);
    BmpRows bmp;
    int16_t code = 0;
    if (!OpenBmp(&bmp, source, &code)) {
        progress.Stop();
        PrintMessage(out, MSG_READ_ERROR, std::to_string(code).c_str(), utf8);
        if (code == BMP_ERROR_OPEN) {
            // A terminal would act on control characters in the name.
            const std::string name = NameForMessage(arguments.source, utf8);
            const std::string shown = console.terminal ? EscapeForTerminal(name, utf8) : name;
            PrintMessage(out, MSG_NOT_FOUND, shown.c_str(), utf8);
        }
        SayWhy(err, errConsole, arguments.source, DescribeReadFailure(bmp, code), "read", code);
        return 0;
    }
    if (OutputIsAnotherBitmap(output, bmp.source)) {
        progress.Stop();
        PrintNote(err, "not overwritten: ", arguments.output, " is a bitmap (one run converts one file)",
                  errConsole.terminal, errConsole.utf8);
        PrintMessage(out, MSG_WRITE_ERROR, std::to_string(PNG_ERROR_OPEN).c_str(), utf8);
        return 0;
    }

    // Pictures of at most 256 values become frequency-ordered palette
    // images; any other picture is written as it was read. The rows are read
    // twice: once to count the values, once to write them.
    ColorPlan plan;
    int16_t writeCode = 0;
    PngWriteReport report;
    if (!PlanColors(&bmp, &plan, &done, &code) ||
        !WriteConvertedPng(&bmp, &plan, output, settings, &done, &report, &code, &writeCode)) {
        progress.Stop();
        if (report.fellBack && settings.fallbackIsError)
            std::fputs("morvalin: the threads' stream was not kept; libpng would have written the file alone\n", err);
        if (writeCode != 0 && writeCode != PNG_ERROR_ROWS) {
            PrintMessage(out, MSG_WRITE_ERROR, std::to_string(writeCode).c_str(), utf8);
            SayWhy(err, errConsole, arguments.output, DescribeWriteFailure(report, writeCode), "write", writeCode);
        } else {
            PrintMessage(out, MSG_READ_ERROR, std::to_string(code).c_str(), utf8);
            SayWhy(err, errConsole, arguments.source, DescribeReadFailure(bmp, code), "read", code);
        }
        return 0;
    }
    // The pixels are the file's own: a profile that could not be carried
    // changes how they look in a viewer that manages colour.
    if (bmp.profileNote != nullptr || !report.profileRefused.empty()) {
        const std::string why = bmp.profileNote != nullptr ? bmp.profileNote : report.profileRefused;
        PrintNote(err, "", arguments.source, (": colour profile left out: " + why).c_str(), errConsole.terminal,
                  errConsole.utf8);
    }
    // A file cut short (an interrupted copy or download) converts, its
    // missing rows black, as the reader has always read it; but it is said.
    const bool cutShort = bmp.rowsHeldWhenCut >= 0;
    if (cutShort) {
        const std::string rows = " ends after " + std::to_string(bmp.rowsHeldWhenCut) + " of " +
                                 std::to_string(bmp.height) + " rows; the rest is black";
        PrintNote(err, "", arguments.source, rows.c_str(), errConsole.terminal, errConsole.utf8);
    }
    if (!arguments.deleteSource) return 1;
    // Asked once the output is in place, and only of the file that was read.
    // A source cut short may be all that is left of the picture; standard
    // input is no file of the user's; and where the PNG went into the very
    // file that was read (the output bind-mounted on the source, a hard link
    // written in place), the source's name may be that file's only one.
    const bool sourceIsOutput = report.written.regular && bmp.source.regular &&
                                report.written.volume == bmp.source.volume && report.written.file == bmp.source.file;
    const char* kept = cutShort                         ? "it is cut short"
                       : IsStandardStreamName(source)   ? "it is standard input"
                       : sourceIsOutput                 ? "it is the output"
                                                        : nullptr;
    std::string reason;
    if (kept != nullptr) {
        reason = kept;
    } else if (DeletingSourceRemovesOutput(source, output) ||
               DeleteSourceIfUnchanged(source, bmp.source, &reason) == SOURCE_DELETED) {
        // The output replaced the source under its own name, or the source
        // is gone: nothing to say.
        reason.clear();
    }
    // A source kept, on purpose or because the system refused, is said; the
    // conversion itself succeeded.
    if (!reason.empty())
        PrintNote(err, "", arguments.source, (" not deleted: " + reason).c_str(), errConsole.terminal, errConsole.utf8);
    return 1;
}

int MorvalinMain(int argc, const char* const* argv, bool fallbackIsError) {
    PrepareProcess();
    Console console;
    console.terminal = StdoutIsTerminal();
    console.utf8 = StdoutIsUtf8Terminal();
    Arguments arguments;
    switch (ScanArguments(argc, argv, &arguments)) {
        case SCAN_USAGE:
            PrintUsage(stdout, console.utf8);
            // For a reader of any language, on standard error: standard
            // output stays what scripts have always seen.
            std::fputs("usage: morvalin [/d] source [output]  (morvalin --help for English)\n", stderr);
            return 0;
        case SCAN_HELP:
            PrintUsage(stdout, console.utf8);
            PrintEnglishHelp(stdout);
            return 0;
        case SCAN_VERSION:
            PrintVersion(stdout);
            return 0;
        case SCAN_CONVERT:
            break;
    }
    Console errConsole;
    errConsole.terminal = StderrIsTerminal();
    errConsole.utf8 = StderrIsUtf8Terminal();
    // The environment is read once, here.
    PngWriteSettings settings = PngWriteSettingsFromEnvironment();
    settings.fallbackIsError = fallbackIsError;
    return RunConversion(arguments, settings, stdout, console, stderr, errConsole);
}
