// The terminal kestro-cli talks to, as each system has it.
#pragma once
#include <string>
#include <vector>

namespace kestro::console {

// Sets the standard streams up for the tool. On Windows: the console shows the UTF-8 texts
// (its output code page), and standard input and output carry bytes as they are (an image
// through "-" keeps every byte; lines end in LF as on Linux). Elsewhere nothing is needed.
void prepare();

// Gives the console back as prepare() and takesAnsi() found it (its output code page, the modes
// of standard output and error), for the shell and the programs after this one. Called at the
// exit (prepare() arranges it) and by the stop paths that end the process without one; once is
// enough, more is harmless.
void restore();

// Whether descriptor fd (1: standard output, 2: standard error) is a terminal that takes ANSI
// sequences (colours, the progress line's erase). On Windows: a console whose virtual-terminal
// mode is on (it is switched on here where the console has one); an older console takes none.
bool takesAnsi(int fd);

// The arguments after the program's name, in UTF-8 (on Windows read from the wide command line,
// whatever the console's code page).
std::vector<std::string> arguments(int argc, char** argv);

} // namespace kestro::console
