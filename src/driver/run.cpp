#include <cstdio>
#include <string>

#include "colour.h"
#include "conversion.h"
#include "driver.h"
#include "image.h"
#include "messages.h"
#include "platform.h"
#include "progress_display.h"
#include "png_writer.h"
#include "progress.h"

int RunConversion(const Arguments& arguments, FILE* out, const Console& console) {
    const char* source = arguments.source.c_str();
    const char* output = arguments.output.c_str();
    const bool utf8 = console.utf8;

    // Only the conversion's own output goes to standard output; its
    // progress, on a terminal, goes to standard error.
    ProgressDisplay progress(StderrIsTerminal() ? stderr : nullptr);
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
        return 0;
    }

    // Pictures of at most 256 values become frequency-ordered palette
    // images; any other picture is written as it was read. The rows are read
    // twice: once to count the values, once to write them.
    StartProgress(static_cast<uint64_t>(bmp.height));
    ColourPlan plan;
    int16_t writeCode = 0;
    if (!PlanColours(&bmp, &plan, &code) || !WriteConvertedPng(&bmp, &plan, output, &code, &writeCode)) {
        progress.Stop();
        if (writeCode != 0 && writeCode != PNG_ERROR_ROWS)
            PrintMessage(out, MSG_WRITE_ERROR, std::to_string(writeCode).c_str(), utf8);
        else
            PrintMessage(out, MSG_READ_ERROR, std::to_string(code).c_str(), utf8);
        return 0;
    }
    // Asked once the output is in place: deleting the source must not delete
    // the output (the source's name may now hold it), and only the file that
    // was read is deleted. An output hard-linked to the source is another
    // name of it: deleting the source's name leaves the output. A deletion
    // that does not happen is not reported: the conversion succeeded.
    if (arguments.deleteSource && !DeletingSourceRemovesOutput(source, output))
        DeleteSourceIfUnchanged(source, bmp.source);
    return 1;
}

int MorvalinMain(int argc, const char* const* argv) {
    PrepareProcess();
    Console console;
    console.terminal = StdoutIsTerminal();
    console.utf8 = StdoutIsUtf8Terminal();
    Arguments arguments;
    switch (ScanArguments(argc, argv, &arguments)) {
        case SCAN_USAGE:
            PrintUsage(stdout, console.utf8);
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
    return RunConversion(arguments, stdout, console);
}
