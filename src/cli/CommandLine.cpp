// kestro-cli's entry: the command line parsed, the command's handler called.
#include "cli/CommandLine.h"
#include "cli/CliHost.h"
#include "cli/Commands.h"
#include "cli/Console.h"
#include "cli/StopSignals.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <unistd.h>

namespace kestro {

// Walks bits from 7 down to 0, so the digits read most significant first. Example: a=0b101,
// b=0b110 ends "1", then a white-on-red "0" (bit 1 only on the chip), then a red "1" (bit 0 only
// in the image).
std::string ansiBits(uint8_t a, uint8_t b)
{
    std::string s = " \x1b[1m";
    for (int bit = 7; bit >= 0; --bit) {
        const bool ia = (a >> bit) & 1, ib = (b >> bit) & 1;
        const char d = ia ? '1' : '0';
        // Each coloured digit resets only its foreground or background (39, 49), so the bold set
        // at the start lasts until AnsiReset at the end.
        if (ia && !ib)
            s += std::string("\x1b[31m") + d + "\x1b[39m";
        else if (!ia && ib)
            s += std::string("\x1b[37;41m") + d + "\x1b[39;49m";
        else
            s += d;
    }
    return s + AnsiReset;
}

bool terminalWantsColor()
{
    const char* term = std::getenv("TERM");
    const char* noColor = std::getenv("NO_COLOR");
    // NO_COLOR turns colour off only when it is non-empty; an empty NO_COLOR leaves colour
    // allowed.
    return !(noColor && *noColor) && !(term && std::strcmp(term, "dumb") == 0) && console::takesAnsi(STDOUT_FILENO);
}

int runCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const CliOptions& options)
{
    Request r;
    bool help = false, version = false;
    try {
        // help and version are set by the parse itself; when either is set, r may hold only the
        // options read so far.
        r = parseCommandLine(args, help, version);
    } catch (const UsageError& e) {
        err << "kestro-cli: " << e.message << "\nСправка: kestro-cli --help" << std::endl;
        return ExitUsage;
    }
    if (help) {
        out << helpText() << std::flush;
        return ExitOk;
    }
    if (version) {
        out << "kestro-cli " << KESTRO_VERSION << std::endl;
        return ExitOk;
    }
    // Reached only when neither flag was set; the handler's status is the tool's exit status.
    return r.command->run(r, out, err, options);
}

int kestroCliMain(int argc, char** argv, std::ostream& out, std::ostream& err)
{
    // During an operation a reader that went away is a Stop; the output still buffered at the
    // exit is dropped.
    StopSignals::ignoreLostReader();
    console::prepare();
    const std::vector<std::string> args = console::arguments(argc, argv);
    CliOptions options;
    // Colour only when out is the real std::cout, so a caller passing another stream gets plain
    // text.
    options.color = &out == &std::cout && terminalWantsColor();
    // The progress line goes only to the real std::cerr, and only when it takes ANSI, because the
    // line erases itself with sequences.
    if (&err == &std::cerr && console::takesAnsi(STDERR_FILENO))
        options.progress = &std::cerr;
    return runCli(args, out, err, options);
}

} // namespace kestro
