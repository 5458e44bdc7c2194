#pragma once
#include <stdexcept>
#include <string>

namespace kestro {

// An error meant for the operator: its message (UTF-8, Russian) is shown as it stands in the
// application's default error box.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The default error box's rule: a full stop is added when the message's last character has a
// code above that of the full stop (a letter or digit gets one, a closing "!" does not).
inline std::string withFullStop(std::string msg)
{
    if (!msg.empty() && static_cast<unsigned char>(msg.back()) > '.')
        msg += '.';
    return msg;
}

} // namespace kestro
