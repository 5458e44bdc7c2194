/*
 * Parses a serial-number setting written as ADDRESS:LENGTH:START[:STEP][:FORMAT], turns numbers
 * into the bytes of one of five forms and back, and puts them into a slot of a chip image.
 * SerialCounter hands those numbers out through a small text file holding the next number, a list
 * of given-back ("free") numbers and a list of handed-out ("taken") ones. Every counter operation
 * takes the file's lock first, then reads and checks the whole file, changes the state in memory
 * and, where it changed, writes it all back while still holding the lock. A number goes from take
 * into taken; giveBack moves it to free for reuse, and finished drops it so it stays used.
 */
#include "cli/Serial.h"

#include "cli/SmallFiles.h"
#include "cli/StopSignals.h"
#include "ops/Session.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace kestro {

namespace {

struct FormatName {
    SerialFormat format;
    const char* name;
    unsigned maxLength; // bytes that a uint64_t can fill in this form
};
// The lookup by format and the name match in parse both scan this table; a format missing from it
// would fall back to the first entry.
constexpr FormatName Formats[] = {
    {SerialFormat::Le, "le", 8}, {SerialFormat::Be, "be", 8},   {SerialFormat::Bcd, "bcd", 10},
    {SerialFormat::Dec, "dec", 20}, {SerialFormat::Hex, "hex", 16},
};

// Finds the entry for `f`; any value not in the table gets the first entry ("le"), so callers
// always get a name and a length limit.
const FormatName& formatOf(SerialFormat f)
{
    for (const FormatName& n : Formats)
        if (n.format == f)
            return n;
    return Formats[0];
}

// Reads the whole of `s` as an unsigned number in `base`; any trailing character, sign or overflow
// fails. In base 16 "0x1F" loses its prefix and gives 31, but "0x" alone keeps it and fails on the
// 'x'.
bool number(const std::string& s, int base, uint64_t& out)
{
    std::string t = s;
    if (base == 16 && t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X'))
        t = t.substr(2);
    // More than 20 characters cannot be a 64-bit number in base 10 or 16, so such text is refused
    // before from_chars.
    if (t.empty() || t.size() > 20)
        return false;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out, base);
    return ec == std::errc() && end == t.data() + t.size();
}

// The digits of `number` in `base`, `count` of them (the number fits).
std::vector<uint8_t> digits(uint64_t number, unsigned base, unsigned count)
{
    // Digits go most significant first: digits(258, 256, 2) gives {1, 2}, digits(42, 10, 3) gives
    // {0, 4, 2}. A number that does not fit loses its high digits.
    std::vector<uint8_t> d(count, 0);
    for (unsigned i = count; i-- > 0; number /= base)
        d[i] = uint8_t(number % base);
    return d;
}

} // namespace

const char* serialFormatName(SerialFormat f) { return formatOf(f).name; }

bool SerialSettings::parse(const std::string& text, SerialSettings& out, std::string& error)
{
    std::vector<std::string> parts;
    // Splits on every colon; at the last part find gives npos, and substr with that huge count
    // takes the rest. "100::1" yields an empty middle part, which the length check then refuses.
    for (size_t from = 0;;) {
        const size_t colon = text.find(':', from);
        parts.push_back(text.substr(from, colon - from));
        if (colon == std::string::npos)
            break;
        from = colon + 1;
    }
    const std::string where = "серийный номер \"" + text + "\": ";
    if (parts.size() < 3 || parts.size() > 5) {
        error = where + "нужно АДРЕС:ДЛИНА:НАЧАЛО[:ШАГ][:ФОРМАТ]";
        return false;
    }
    SerialSettings s;
    // The format may stand in the fourth place when the step is left out.
    std::string formatText;
    // "100:4:1:bcd" puts "bcd" in the fourth place; it is taken as the format and dropped from
    // parts, so parts[3] is never read as a step. A fourth part starting with a digit stays the
    // step.
    if (parts.size() == 5)
        formatText = parts[4];
    else if (parts.size() == 4 && !parts[3].empty() && !(parts[3][0] >= '0' && parts[3][0] <= '9'))
        formatText = parts[3], parts.pop_back();
    if (!formatText.empty()) {
        bool known = false;
        for (const FormatName& f : Formats)
            if (formatText == f.name)
                s.format = f.format, known = true;
        if (!known) {
            error = where + "неизвестный формат \"" + formatText + "\": допустимы le, be, bcd, dec и hex";
            return false;
        }
    }
    uint64_t address = 0, length = 0;
    if (!number(parts[0], 16, address) || address >= BlkSize) {
        error = where + "адрес в микросхеме \"" + parts[0] + "\" - шестнадцатеричное число от 0 до 17FFF";
        return false;
    }
    // The format is settled first because the length limit depends on it: 4 bytes are fine in any
    // form, but 12 pass only for dec and hex.
    const unsigned maxLength = formatOf(s.format).maxLength;
    if (!number(parts[1], 10, length) || length == 0 || length > maxLength) {
        error = where + "длина \"" + parts[1] + "\" в формате " + formatOf(s.format).name + " - от 1 до " +
                std::to_string(maxLength) + " байт";
        return false;
    }
    if (address + length > BlkSize) {
        error = where + "номер выходит за конец микросхемы (17FFF)";
        return false;
    }
    if (!number(parts[2], 10, s.start)) {
        error = where + "начальный номер \"" + parts[2] + "\" - десятичное число";
        return false;
    }
    if (parts.size() >= 4 && (!number(parts[3], 10, s.step) || s.step == 0)) {
        error = where + "шаг \"" + parts[3] + "\" - десятичное число от 1";
        return false;
    }
    s.address = uint32_t(address);
    s.length = unsigned(length);
    // Checked after address and length are stored, since largest() reads length and format from
    // `s`.
    if (!s.fits(s.start)) {
        error = where + "начальный номер " + std::to_string(s.start) + " не помещается в " + std::to_string(s.length) +
                " байт формата " + formatOf(s.format).name + " (наибольший: " + std::to_string(s.largest()) + ")";
        return false;
    }
    // A number whose bytes are all 0x00 reads as the blank place it was written into.
    if (s.start == 0 && s.format != SerialFormat::Dec && s.format != SerialFormat::Hex) {
        error = where + "начальный номер 0 в формате " + formatOf(s.format).name +
                " - одни байты 0x00, такой номер не отличить от пустого места в микросхеме: начните с 1";
        return false;
    }
    out = s;
    return true;
}

// Prints every field, the step included, so the result always has five parts and parses back to
// the same settings: address 0x100, length 4, start 1, step 1, le gives "00100:4:1:1:le".
std::string SerialSettings::text() const
{
    char addr[16];
    std::snprintf(addr, sizeof addr, "%05X", address);
    return std::string(addr) + ":" + std::to_string(length) + ":" + std::to_string(start) + ":" +
           std::to_string(step) + ":" + serialFormatName(format);
}

// The largest number `length` bytes can hold: le/be with 2 bytes gives 65535, bcd with 2 bytes (4
// digits) 9999, dec with 3 bytes 999, hex with 2 bytes FF = 255.
uint64_t SerialSettings::largest() const
{
    unsigned base = 256, count = length;
    switch (format) {
    case SerialFormat::Le:
    case SerialFormat::Be: break;
    case SerialFormat::Bcd: base = 10, count = length * 2; break;
    case SerialFormat::Dec: base = 10; break;
    case SerialFormat::Hex: base = 16; break;
    }
    uint64_t max = 0;
    for (unsigned i = 0; i < count; ++i) {
        // Stops before max * base + (base - 1) would pass 64 bits; 20 dec bytes (twenty nines)
        // land here and report UINT64_MAX. Eight le bytes just reach UINT64_MAX without it.
        if (max > (UINT64_MAX - (base - 1)) / base)
            return UINT64_MAX;
        max = max * base + (base - 1);
    }
    return max;
}

bool SerialSettings::fits(uint64_t n) const { return n <= largest(); }

// With `n` within largest(): be 258 in 2 bytes gives 01 02, le gives 02 01, bcd 1234 in 2 bytes
// gives 0x12 0x34, dec 42 in 3 bytes gives the ASCII "042", hex 255 in 3 bytes "0FF".
std::vector<uint8_t> SerialSettings::bytes(uint64_t n) const
{
    std::vector<uint8_t> b;
    switch (format) {
    case SerialFormat::Le:
    case SerialFormat::Be:
        b = digits(n, 256, length);
        if (format == SerialFormat::Le)
            std::reverse(b.begin(), b.end());
        break;
    case SerialFormat::Bcd: {
        const std::vector<uint8_t> d = digits(n, 10, length * 2);
        for (unsigned i = 0; i < length; ++i)
            b.push_back(uint8_t(d[2 * i] << 4 | d[2 * i + 1]));
        break;
    }
    case SerialFormat::Dec:
    case SerialFormat::Hex:
        b = digits(n, format == SerialFormat::Dec ? 10 : 16, length);
        for (uint8_t& c : b)
            c = uint8_t("0123456789ABCDEF"[c]);
        break;
    }
    return b;
}

// Inverse of bytes(): fails on a wrong byte count, a byte that is not a digit of the form, or a
// value past 64 bits. Le is read from its last byte so every form builds most significant first.
bool SerialSettings::decode(const std::vector<uint8_t>& b, uint64_t& n) const
{
    if (b.size() != length)
        return false;
    n = 0;
    // The next digit; false when the number no longer fits 64 bits (20 decimal digits can
    // hold more): such bytes hold no number of ours.
    auto push = [&n](unsigned base, unsigned digit) {
        if (n > (UINT64_MAX - digit) / base)
            return false;
        n = n * base + digit;
        return true;
    };
    for (unsigned i = 0; i < length; ++i) {
        const uint8_t c = format == SerialFormat::Le ? b[length - 1 - i] : b[i];
        switch (format) {
        case SerialFormat::Le:
        // No overflow check: parse caps le and be at 8 bytes, which fit 64 bits exactly.
        case SerialFormat::Be: n = n << 8 | c; break;
        case SerialFormat::Bcd:
            if ((c >> 4) > 9 || (c & 15) > 9 || !push(10, c >> 4) || !push(10, c & 15))
                return false;
            break;
        case SerialFormat::Dec:
            if (c < '0' || c > '9' || !push(10, c - '0'))
                return false;
            break;
        case SerialFormat::Hex: {
            const char* digits = "0123456789ABCDEF";
            // strchr would match a 0 byte against the string's terminator, so 0 is refused here;
            // only uppercase hex digits are accepted.
            const char* d = c ? std::strchr(digits, c) : nullptr;
            if (!d || !push(16, unsigned(d - digits)))
                return false;
            break;
        }
        }
    }
    return true;
}

// Requires every byte of the serial's place in the slot to be 0x00, so a number is written only
// over blank space; the error names the range and the first byte that is not blank.
bool SerialSettings::placeBlank(const ImageBytes& image, int slot, std::string& error) const
{
    const uint32_t base = Image::slotBase(slot) + address;
    for (uint32_t i = 0; i < length; ++i)
        if (image[base + i] != 0x00) {
            error = "место серийного номера " + Session::hex5(base) + "-" + Session::hex5(base + length - 1) +
                    " в образе не пустое (байт по адресу " + Session::hex5(base + i) +
                    " не 0x00): номер не записать в микросхему";
            return false;
        }
    return true;
}

// Overwrites the place at the slot's base plus `address` with the bytes of `n`; `n` is expected to
// fit.
void SerialSettings::write(ImageBytes& image, int slot, uint64_t n) const
{
    const std::vector<uint8_t> b = bytes(n);
    std::copy(b.begin(), b.end(), image.begin() + Image::slotBase(slot) + address);
}

// --- The counter ---

namespace {

using Wide = unsigned __int128;

std::string wideText(Wide n)
{
    std::string t;
    // A do-while so that 0 still gives "0".
    do {
        t.insert(t.begin(), char('0' + int(n % 10)));
        n /= 10;
    } while (n > 0);
    return t;
}

// Decimal digits, at most 2^65 (one step past the largest 64-bit number).
bool wideNumber(const std::string& s, Wide& out)
{
    // Twenty decimal digits stay far below 2^128, so the accumulation cannot overflow before the
    // 2^65 check.
    if (s.empty() || s.size() > 20)
        return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        out = out * 10 + Wide(c - '0');
    }
    return out <= Wide(1) << 65;
}

void insertSorted(std::vector<uint64_t>& v, uint64_t n)
{
    // upper_bound keeps the list ascending, which take relies on to hand out the smallest free
    // number.
    v.insert(std::upper_bound(v.begin(), v.end(), n), n);
}

bool removeFrom(std::vector<uint64_t>& v, uint64_t n)
{
    // Removes only the first match; read rejects files that list a number twice.
    const auto it = std::find(v.begin(), v.end(), n);
    if (it == v.end())
        return false;
    v.erase(it);
    return true;
}

} // namespace

bool SerialCounter::read(const SerialSettings& settings, State& state, std::string& error, bool* missing) const
{
    const std::string where = "файл серийных номеров " + path_;
    std::string text, why;
    // The file is read whole, refused past 64 KiB.
    switch (readSmallFile(path_, 64 * 1024, text, why)) {
    case SmallRead::Missing:
        if (missing)
            *missing = true;
        if (mustExist_) {
            error = where + " не найден: он создаётся командой job create, и без него номера начались бы снова с " +
                    std::to_string(settings.start) + ", повторив уже записанные в микросхемы. Верните файл (первая "
                    "строка - следующий номер, больше всех выданных, см. журнал) или создайте задание заново";
            return false;
        }
        // A counter that need not exist starts at the settings' start with nothing free or taken;
        // nothing is written here.
        state = State{settings.start, {}, {}};
        return true;
    case SmallRead::Failed: error = where + ": " + why; return false;
    case SmallRead::Ok: break;
    }
    if (missing)
        *missing = false;
    std::vector<std::string> words;
    std::string word;
    // The added newline ends the last word. The file is whitespace-separated words: the next
    // number, then "free" or "taken" each followed by the decimal numbers of that list, e.g.
    // "7\nfree 3\ntaken 5 6\n".
    for (char c : text + "\n") {
        if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    state = State{};
    bool ok = !words.empty() && wideNumber(words[0], state.next);
    std::vector<uint64_t>* list = nullptr;
    for (size_t i = 1; ok && i < words.size(); ++i) {
        uint64_t n = 0;
        if (words[i] == "free")
            list = &state.free;
        else if (words[i] == "taken")
            list = &state.taken;
        else if ((ok = list && number(words[i], 10, n)))
            list->push_back(n);
    }
    if (!ok) {
        error = where + ": не число (\"" + text.substr(0, 24) + "\")";
        return false;
    }
    std::sort(state.free.begin(), state.free.end());
    std::sort(state.taken.begin(), state.taken.end());
    // Numbers given back or taken were handed out before the next one, once each, and fit the
    // serial: a file that says otherwise was changed by hand or damaged, and a number from it
    // could go into a second chip or not fit its place.
    std::vector<uint64_t> all = state.free;
    all.insert(all.end(), state.taken.begin(), state.taken.end());
    std::sort(all.begin(), all.end());
    for (size_t i = 0; i < all.size(); ++i)
        if (!settings.fits(all[i]) || Wide(all[i]) >= state.next || (i > 0 && all[i] == all[i - 1])) {
            error = where + ": повреждён: номер " + std::to_string(all[i]) +
                    (settings.fits(all[i]) ? Wide(all[i]) >= state.next ? " не меньше следующего"
                                                                         : " записан дважды"
                                           : " не помещается в серийный номер");
            return false;
        }
    return true;
}

bool SerialCounter::write(const State& state, std::string& error) const
{
    // Writes the same layout read expects; an empty list is left out entirely, which read treats
    // as empty.
    std::string text = wideText(state.next) + "\n";
    for (const auto& [word, list] : {std::pair<const char*, const std::vector<uint64_t>*>{"free", &state.free},
                                     {"taken", &state.taken}}) {
        if (list->empty())
            continue;
        text += word;
        for (uint64_t n : *list) {
            text += ' ';
            text += std::to_string(n);
        }
        text += "\n";
    }
    std::string why;
    if (!replaceSmallFile(path_, text, why)) {
        error = "файл серийных номеров " + path_ + " не записан: " + why;
        return false;
    }
    return true;
}

// Returns true, with the error set, when `n` passes the largest number the serial can hold; `n` is
// 128-bit so a next stepped past 2^64 - 1 is still compared exactly.
bool SerialCounter::exhausted(const SerialSettings& settings, Wide n, std::string& error) const
{
    if (n <= settings.largest())
        return false;
    error = "серийные номера исчерпаны: следующий номер " + wideText(n) + " (" + path_ + ") не помещается в " +
            std::to_string(settings.length) + " байт формата " + serialFormatName(settings.format) +
            " (наибольший: " + std::to_string(settings.largest()) + ")";
    return true;
}

bool SerialCounter::lock(FileLock& lock, std::string& error) const
{
    std::string why;
    const auto stopAsked = [] { return StopSignals::requested() != 0; };
    // Waits up to lockWaitMs_ for the lock file beside the counter file, giving up early when a
    // stop signal has been asked; any outcome other than Taken fails.
    if (lock.acquire(path_ + ".lock", why, lockWaitMs_, stopAsked) == FileLock::Wait::Taken)
        return true;
    error = "файл серийных номеров " + path_ + ": блокировка " + path_ + ".lock: " + why;
    return false;
}

bool SerialCounter::peek(const SerialSettings& settings, uint64_t& n, std::string& error) const
{
    // The lock lives in a local so it stays taken until the state has been read and, in the
    // operations that change it, written back.
    FileLock held;
    State state;
    if (!lock(held, error) || !read(settings, state, error))
        return false;
    // Shows the number take would hand out, the smallest free one first, without writing anything.
    const Wide next = state.free.empty() ? state.next : state.free.front();
    if (exhausted(settings, next, error))
        return false;
    n = uint64_t(next);
    return true;
}

bool SerialCounter::take(const SerialSettings& settings, uint64_t& n, std::string& error) const
{
    FileLock held;
    State state;
    if (!lock(held, error) || !read(settings, state, error))
        return false;
    if (!state.free.empty()) {
        n = state.free.front();
        state.free.erase(state.free.begin());
    } else {
        if (exhausted(settings, state.next, error))
            return false;
        // The narrowing is exact: exhausted just confirmed next is within largest().
        n = uint64_t(state.next);
        // Past the largest number the next is kept all the same (a step past 2^64 - 1 included),
        // so that the next take is refused rather than a number reused.
        state.next += settings.step;
    }
    insertSorted(state.taken, n);
    return write(state, error);
}

bool SerialCounter::giveBack(const SerialSettings& settings, uint64_t n, std::string& error) const
{
    FileLock held;
    State state;
    if (!lock(held, error) || !read(settings, state, error))
        return false;
    if (!removeFrom(state.taken, n))
        return true; // not one taken and outstanding: nothing to give back
    // read has already checked every taken number is below next, so this adds `n` to free unless
    // it is there already.
    if (Wide(n) < state.next && std::find(state.free.begin(), state.free.end(), n) == state.free.end())
        insertSorted(state.free, n);
    // Free numbers just below the next one shorten the list instead.
    while (!state.free.empty() && Wide(state.free.back()) + settings.step == state.next) {
        state.next = state.free.back();
        state.free.pop_back();
    }
    return write(state, error);
}

bool SerialCounter::finished(const SerialSettings& settings, uint64_t n, std::string& error) const
{
    FileLock held;
    State state;
    if (!lock(held, error) || !read(settings, state, error))
        return false;
    // Drops `n` from taken without making it free, so it is never handed out again; a number not
    // taken is left alone and nothing is written.
    return !removeFrom(state.taken, n) || write(state, error);
}

SerialCounter::Status SerialCounter::statusOf(const SerialSettings& settings, const State& state) const
{
    Status s;
    // A counter past its largest number reports next as 0 with exhausted set.
    s.exhausted = state.next > settings.largest();
    s.next = s.exhausted ? 0 : uint64_t(state.next);
    s.free = state.free;
    s.taken = state.taken;
    return s;
}

bool SerialCounter::status(const SerialSettings& settings, Status& out, std::string& error) const
{
    FileLock held;
    State state;
    if (!lock(held, error) || !read(settings, state, error))
        return false;
    out = statusOf(settings, state);
    return true;
}

bool SerialCounter::create(const SerialSettings& settings, bool& made, Status& out, std::string& error) const
{
    FileLock held;
    State state;
    bool missing = false;
    const SerialCounter fresh(path_); // a missing file is the one to make
    if (!lock(held, error) || !fresh.read(settings, state, error, &missing))
        return false;
    // Only a missing file is written, with the starting state; an existing file is kept and its
    // status returned, with made false.
    made = missing;
    if (missing && !write(state, error))
        return false;
    out = statusOf(settings, state);
    return true;
}

} // namespace kestro
