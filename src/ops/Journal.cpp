#include "ops/Journal.h"
#include "core/Hex.h"
#include "core/Utf8.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <ctime>
#include <memory>

namespace kestro {

namespace {

using json = nlohmann::ordered_json; // the fields in the order written

// The fields that carry names from outside (file systems, the environment): valid UTF-8 as they
// are; otherwise repaired, with the bytes themselves in "<key>_bytes".
constexpr const char* NameFields[] = {"device", "file", "operator", "station"};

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
    j[std::string(key) + "_bytes"] = lowerHex(value);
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

void JournalChainCheck::add(std::string_view line)
{
    JournalLine l;
    l.text = line;
    l.length = line.size();
    add(l);
}

void JournalChainCheck::add(const JournalLine& line)
{
    JournalChain& c = c_;
    const size_t n = ++c.lines;
    auto keep = [&] {
        beforeOverLong_ = line.overLong;
        if (line.overLong) {
            before_.clear();
            beforeSha256_ = line.sha256;
        } else
            before_.assign(line.text);
    };
    if (c.state == JournalChain::State::Broken)
        return; // only the first break is named; the lines are still counted
    std::string prev;
    bool isEntry = false;
    // A line longer than any this program writes is no entry.
    if (!line.overLong) {
        const std::string text(line.text);
        const json j = json::parse(utf8::valid(text) ? text : utf8::repaired(text), nullptr, false);
        isEntry = !j.is_discarded() && j.is_object();
        if (isEntry)
            if (const auto it = j.find("prev_sha256"); it != j.end() && it->is_string())
                prev = it->get<std::string>();
    }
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
            : beforeOverLong_ ? beforeSha256_
                              : sha256Hex(reinterpret_cast<const uint8_t*>(before_.data()), before_.size());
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
    keep();
}

JournalChain JournalChainCheck::result() const
{
    JournalChain c = c_;
    if (c.state != JournalChain::State::Broken)
        c.state = c.lines == 0 ? JournalChain::State::Empty
                  : c.start    ? JournalChain::State::Whole
                               : JournalChain::State::Unchained;
    return c;
}

JournalChain checkChain(const std::string& content)
{
    JournalChainCheck check;
    for (size_t at = 0; at < content.size();) {
        size_t end = content.find('\n', at);
        if (end == std::string::npos)
            end = content.size();
        const std::string_view line(content.data() + at, end - at);
        at = end + 1;
        if (line.size() > JournalLineLimit) {
            JournalLine l;
            l.length = line.size();
            l.overLong = true;
            l.sha256 = sha256Hex(reinterpret_cast<const uint8_t*>(line.data()), line.size());
            check.add(l);
        } else
            check.add(line);
    }
    return check.result();
}

namespace {

// The blocks the journal is read in, backwards for its last line and forwards for its lines.
constexpr size_t JournalBlock = 64 * 1024;

} // namespace

bool journalTail(uint64_t fileSize, const std::function<bool(uint64_t, char*, size_t)>& readAt, JournalTail& tail)
{
    tail = JournalTail{};
    if (fileSize == 0)
        return true;
    tail.empty = false;
    std::vector<char> buf(JournalBlock);
    // The last block: in a journal of ordinary lines it holds the whole last line.
    uint64_t from = fileSize > JournalBlock ? fileSize - JournalBlock : 0;
    size_t got = size_t(fileSize - from);
    if (!readAt(from, buf.data(), got))
        return false;
    tail.terminated = buf[got - 1] == '\n';
    const uint64_t end = tail.terminated ? fileSize - 1 : fileSize; // the last line's end
    // Backwards for the break before the last line, each block read once.
    uint64_t start = 0; // the last line's first byte
    bool inBlock = true;  // the block at hand still reaches the line's end
    for (size_t upto = size_t(end - from);;) {
        const size_t nl = std::string_view(buf.data(), upto).rfind('\n');
        if (nl != std::string_view::npos) {
            start = from + nl + 1;
            break;
        }
        if (from == 0) {
            start = 0;
            break;
        }
        const uint64_t before = from > JournalBlock ? from - JournalBlock : 0;
        got = size_t(from - before);
        from = before;
        if (!readAt(from, buf.data(), got))
            return false;
        upto = got;
        inBlock = false;
    }
    Sha256Stream hash;
    if (inBlock) {
        // Whole in the block at hand (the line of an ordinary journal).
        hash.update(buf.data() + (start - from), size_t(end - start));
    } else {
        // A long line: hashed forwards from its start, block by block.
        for (uint64_t at = start; at < end;) {
            const size_t n = size_t(std::min<uint64_t>(JournalBlock, end - at));
            if (!readAt(at, buf.data(), n))
                return false;
            hash.update(buf.data(), n);
            at += n;
        }
    }
    tail.lastSha256 = hash.hex();
    return !tail.lastSha256.empty();
}

Journal::ReadStatus Journal::readLines(const std::function<bool(const JournalLine&)>& each, std::string& error,
                                       uint64_t limit, uint64_t* read) const
{
    std::string line;          // the line so far, while it is at most JournalLineLimit bytes
    std::unique_ptr<Sha256Stream> longLine; // a longer one: its digest so far
    uint64_t length = 0;
    bool stopped = false;
    auto deliver = [&] {
        JournalLine l;
        l.length = length;
        if (longLine) {
            l.overLong = true;
            l.sha256 = longLine->hex();
        } else
            l.text = line;
        const bool more = each(l);
        line.clear();
        longLine.reset();
        length = 0;
        return more;
    };
    auto take = [&](std::string_view bytes) {
        length += bytes.size();
        if (longLine) {
            longLine->update(bytes.data(), bytes.size());
            return;
        }
        if (line.size() + bytes.size() <= JournalLineLimit) {
            line.append(bytes);
            return;
        }
        longLine = std::make_unique<Sha256Stream>();
        longLine->update(line.data(), line.size());
        longLine->update(bytes.data(), bytes.size());
        line.clear();
        line.shrink_to_fit();
    };
    const ReadStatus status = readPieces(
        [&](std::string_view piece) {
            for (size_t at = 0; at < piece.size();) {
                const size_t nl = piece.find('\n', at);
                if (nl == std::string_view::npos) {
                    take(piece.substr(at));
                    break;
                }
                take(piece.substr(at, nl - at));
                at = nl + 1;
                if (!deliver()) {
                    stopped = true;
                    return false;
                }
            }
            return true;
        },
        error, limit, read);
    if (status == ReadStatus::Ok && !stopped && (length > 0 || longLine))
        deliver(); // an unterminated last piece
    return status;
}

bool Journal::isUsersOwn() const
{
    return usersOwn_;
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
    return lowerHex(digest, sizeof digest);
}

} // namespace kestro
