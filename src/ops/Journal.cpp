#include "ops/Journal.h"
#include "core/Utf8.h"

#include <nlohmann/json.hpp>

#include <ctime>

namespace kestro {

namespace {

using json = nlohmann::ordered_json; // the fields in the order written

// The fields that carry names from outside (file systems, the environment): valid UTF-8 as they
// are; otherwise repaired, with the bytes themselves in "<key>_bytes".
constexpr const char* NameFields[] = {"device", "file", "operator", "station"};

std::string hexOf(const std::string& bytes)
{
    std::string hex;
    for (unsigned char b : bytes) {
        hex += "0123456789abcdef"[b >> 4];
        hex += "0123456789abcdef"[b & 15];
    }
    return hex;
}

bool fromHex(const std::string& hex, std::string& bytes)
{
    auto digit = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    };
    if (hex.size() % 2)
        return false;
    bytes.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        const int hi = digit(hex[i]), lo = digit(hex[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        bytes += char(hi * 16 + lo);
    }
    return true;
}

void putName(json& j, const char* key, const std::string& value)
{
    if (utf8::valid(value)) {
        j[key] = value;
        return;
    }
    j[key] = utf8::repaired(value);
    j[std::string(key) + "_bytes"] = hexOf(value);
}

std::string& nameField(JournalEntry& e, const std::string& key)
{
    if (key == "device") return e.device;
    if (key == "file") return e.file;
    if (key == "operator") return e.operatorName;
    return e.station;
}

} // namespace

std::string JournalEntry::toJson() const
{
    json j = json::object();
    j["time"] = utf8::repaired(time);
    j["program"] = utf8::repaired(program);
    j["operation"] = utf8::repaired(operation);
    putName(j, "device", device);
    j["slot"] = slot;
    j["voltage"] = utf8::repaired(voltage);
    putName(j, "file", file);
    j["edited"] = edited;
    j["sha256"] = utf8::repaired(sha256);
    j["image_changed"] = imageChanged;
    j["result"] = utf8::repaired(result);
    j["differences"] = differences;
    j["blocked"] = blocked;
    j["not_written"] = notWritten;
    if (!serial.empty())
        j["serial"] = utf8::repaired(serial);
    j["duration_ms"] = durationMs;
    putName(j, "operator", operatorName);
    putName(j, "station", station);
    if (!prevSha256.empty())
        j["prev_sha256"] = utf8::repaired(prevSha256);
    // Every string is valid UTF-8 by now: strict, nothing is dropped or replaced silently.
    return j.dump(-1, ' ', false, json::error_handler_t::strict);
}

bool JournalEntry::fromJson(const std::string& line, JournalEntry& out)
{
    // A line written before names were kept this way may hold raw bytes of another code page:
    // read with U+FFFD in their place rather than lost.
    json j = json::parse(utf8::valid(line) ? line : utf8::repaired(line), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return false;
    try {
        JournalEntry e;
        auto text = [&](const char* key, std::string& to) {
            if (const auto it = j.find(key); it != j.end())
                to = it->get<std::string>();
        };
        // Whole numbers only: a fraction or an exponent (1e300) is no value toJson writes, and
        // one beyond the field's range cannot be converted.
        auto number = [&](const char* key, auto& to) {
            if (const auto it = j.find(key); it != j.end()) {
                if (it->is_number_float())
                    throw json::type_error::create(302, "not a whole number", nullptr);
                to = it->get<std::remove_reference_t<decltype(to)>>();
            }
        };
        text("time", e.time);
        text("program", e.program);
        text("operation", e.operation);
        text("device", e.device);
        number("slot", e.slot);
        text("voltage", e.voltage);
        text("file", e.file);
        number("edited", e.edited);
        text("sha256", e.sha256);
        number("image_changed", e.imageChanged);
        text("result", e.result);
        number("differences", e.differences);
        number("blocked", e.blocked);
        number("not_written", e.notWritten);
        text("serial", e.serial);
        number("duration_ms", e.durationMs);
        text("operator", e.operatorName);
        text("station", e.station);
        text("prev_sha256", e.prevSha256);
        for (const char* key : NameFields) {
            std::string hex, bytes;
            text((std::string(key) + "_bytes").c_str(), hex);
            if (!hex.empty() && fromHex(hex, bytes))
                nameField(e, key) = bytes;
        }
        if (e.time.empty() || e.operation.empty() || e.result.empty())
            return false;
        out = std::move(e);
        return true;
    } catch (const json::exception&) {
        return false; // a field of the wrong type
    }
}

std::string chainedLine(JournalEntry e, const std::string& previous, bool first)
{
    e.prevSha256 = first ? ChainStart : sha256Hex(reinterpret_cast<const uint8_t*>(previous.data()), previous.size());
    return e.toJson();
}

JournalChain checkChain(const std::string& content)
{
    JournalChain c;
    std::string before; // the line before, without its break
    for (size_t at = 0; at < content.size();) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos)
            end = content.size();
        std::string line = content.substr(at, end - at);
        at = end + 1;
        const size_t n = ++c.lines;
        if (c.state == JournalChain::State::Broken)
            continue; // only the first break is named; the lines are still counted
        std::string prev;
        const json j = json::parse(utf8::valid(line) ? line : utf8::repaired(line), nullptr, false);
        const bool isEntry = !j.is_discarded() && j.is_object();
        if (isEntry)
            if (const auto it = j.find("prev_sha256"); it != j.end() && it->is_string())
                prev = it->get<std::string>();
        auto breakHere = [&](std::string why) {
            c.state = JournalChain::State::Broken;
            c.broken = n;
            c.reason = std::move(why);
        };
        if (prev.empty()) {
            if (c.start)
                breakHere(isEntry ? "в строке нет поля prev_sha256: она вставлена или записана не этой программой"
                                  : "строка не является записью журнала: она вставлена или испорчена");
        } else {
            if (!c.start)
                c.start = n;
            const std::string expected =
                n == 1 ? std::string(ChainStart)
                       : sha256Hex(reinterpret_cast<const uint8_t*>(before.data()), before.size());
            if (prev == expected) {
                // continues the line before
            } else if (n == 1)
                breakHere("первая строка ссылается на предыдущую: начало журнала удалено");
            else if (prev == ChainStart)
                breakHere("строка ссылается на начало журнала: строки перед ней вставлены");
            else {
                breakHere("prev_sha256 не совпадает с SHA-256 строки " + std::to_string(n - 1) + ": строка " +
                          std::to_string(n - 1) + " изменена, или между ними удалена или вставлена строка");
            }
        }
        before = std::move(line);
    }
    if (c.state != JournalChain::State::Broken)
        c.state = c.lines == 0 ? JournalChain::State::Empty
                  : c.start    ? JournalChain::State::Whole
                               : JournalChain::State::Unchained;
    return c;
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
    return hexOf(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

} // namespace kestro
