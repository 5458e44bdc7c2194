// kestro-cli's options: their names, values, help and what each sets in a Request.
#pragma once
#include "cli/Commands.h"

#include <span>
#include <string>

namespace kestro {

struct OptionSpec {
    OptionId id;
    const char* name;   // the long name, after "--"
    bool takesValue;
    int key;            // getopt_long's value for it: the short letter where there is one (o, h, V)
    const char* label;  // its label in the help ("--slot N"); null: described with its command
    const char* help;   // its lines in the help
    // Takes the value into the request (`given`: the option as the message names it); throws
    // UsageError for a value it does not take.
    void (*set)(Request&, const std::string& given, const std::string& value);
};

// Every option, in the help's order.
extern const std::span<const OptionSpec> Options;

} // namespace kestro
