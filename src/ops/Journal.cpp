#include "ops/Journal.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace kestro {

namespace {

void appendString(std::string& out, const std::string& s)
{
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char u[8];
                std::snprintf(u, sizeof u, "\\u%04x", c);
                out += u;
            } else {
                out += char(c);
            }
        }
    }
    out += '"';
}

// One value of a flat JSON object: a string (with the escapes written above) or a number.
bool readValue(const std::string& s, size_t& i, std::string& value, bool& isString)
{
    if (i < s.size() && s[i] == '"') {
        isString = true;
        value.clear();
        for (++i; i < s.size() && s[i] != '"'; ++i) {
            if (s[i] != '\\') {
                value += s[i];
                continue;
            }
            if (++i >= s.size())
                return false;
            switch (s[i]) {
            case 'n': value += '\n'; break;
            case 'r': value += '\r'; break;
            case 't': value += '\t'; break;
            case 'u':
                if (i + 4 >= s.size())
                    return false;
                value += char(std::strtol(s.substr(i + 1, 4).c_str(), nullptr, 16));
                i += 4;
                break;
            default: value += s[i];
            }
        }
        if (i >= s.size())
            return false;
        ++i;
        return true;
    }
    isString = false;
    const size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '-'))
        ++i;
    value = s.substr(start, i - start);
    return !value.empty();
}

} // namespace

std::string JournalEntry::toJson() const
{
    std::string j = "{";
    auto str = [&](const char* key, const std::string& v) {
        if (j.size() > 1)
            j += ',';
        appendString(j, key);
        j += ':';
        appendString(j, v);
    };
    auto num = [&](const char* key, int64_t v) {
        j += ',';
        appendString(j, key);
        j += ':' + std::to_string(v);
    };
    str("time", time);
    str("program", program);
    str("operation", operation);
    str("device", device);
    num("slot", slot);
    str("voltage", voltage);
    str("file", file);
    str("sha256", sha256);
    str("result", result);
    num("differences", differences);
    num("blocked", blocked);
    num("not_written", notWritten);
    num("duration_ms", durationMs);
    return j + "}";
}

bool JournalEntry::fromJson(const std::string& line, JournalEntry& e)
{
    size_t i = 0;
    if (line.empty() || line[i++] != '{')
        return false;
    e = JournalEntry{};
    while (i < line.size() && line[i] != '}') {
        if (line[i] == ',')
            ++i;
        std::string key, value;
        bool keyIsString, isString;
        if (!readValue(line, i, key, keyIsString) || !keyIsString || i >= line.size() || line[i++] != ':')
            return false;
        if (!readValue(line, i, value, isString))
            return false;
        const int64_t n = isString ? 0 : std::strtoll(value.c_str(), nullptr, 10);
        if (key == "time") e.time = value;
        else if (key == "program") e.program = value;
        else if (key == "operation") e.operation = value;
        else if (key == "device") e.device = value;
        else if (key == "slot") e.slot = int(n);
        else if (key == "voltage") e.voltage = value;
        else if (key == "file") e.file = value;
        else if (key == "sha256") e.sha256 = value;
        else if (key == "result") e.result = value;
        else if (key == "differences") e.differences = int(n);
        else if (key == "blocked") e.blocked = int(n);
        else if (key == "not_written") e.notWritten = int(n);
        else if (key == "duration_ms") e.durationMs = n;
    }
    return i < line.size();
}

std::string utcNow()
{
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
#ifdef _WIN32
    ::gmtime_s(&tm, &t);
#else
    ::gmtime_r(&t, &tm);
#endif
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

std::string sha256Hex(const uint8_t* data, size_t size)
{
    uint8_t digest[32] = {};
    if (!sha256Digest(data, size, digest))
        return {};
    std::string hex;
    for (uint8_t b : digest) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

} // namespace kestro
