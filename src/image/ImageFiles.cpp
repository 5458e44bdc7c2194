#include "image/ImageFiles.h"
#include "core/Error.h"
#include "image/FileAccess.h"
#include "image/IntelHex.h"
#include "image/SRecord.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string_view>

namespace kestro {

namespace files {

// The cause of a failed file operation, in Russian for the common cases.
std::string causeText(int err)
{
    switch (err) {
    case ENOENT: return "Нет такого файла или каталога";
    case EACCES: return "Отказано в доступе";
    case EPERM: return "Операция не позволена";
    case EISDIR: return "Это каталог";
    case ENOTDIR: return "Не является каталогом";
    case EIO: return "Ошибка ввода/вывода";
    case ENOSPC: return "На устройстве не осталось свободного места";
#ifdef EDQUOT
    case EDQUOT: return "Превышена дисковая квота";
#endif
    case EROFS: return "Файловая система доступна только для чтения";
    case EFBIG: return "Файл слишком большой";
    case ENAMETOOLONG: return "Слишком длинное имя файла";
    case ELOOP: return "Слишком много уровней символьных ссылок";
    case EMFILE:
    case ENFILE: return "Слишком много открытых файлов";
    case ENOMEM: return "Недостаточно памяти";
    case EBUSY: return "Устройство или ресурс занято";
    case ETXTBSY: return "Текстовый файл занят";
    case EXDEV: return "Недопустимая ссылка между устройствами";
    default: return std::strerror(err);
    }
}

std::string randomSuffix()
{
    static constexpr char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // Seeded once from the system's randomness and the clock: a random device that turns out
    // deterministic still gives every process its own names.
    static std::mt19937_64 rng(uint64_t(std::random_device{}()) ^
                               uint64_t(std::chrono::high_resolution_clock::now().time_since_epoch().count()));
    std::string s(6, 'X');
    for (char& c : s)
        c = Letters[rng() % (sizeof Letters - 1)];
    return s;
}

} // namespace files

namespace {

using files::causeText;
using files::MaxHexFileSize;

// A file that could not be read to its end.
void readFailed(const std::string& path, const std::string& cause, LoadOutcome& out)
{
    out = LoadOutcome{};
    out.kind = LoadOutcome::Kind::Failed;
    out.message = "Не удалось прочитать файл " + path + ": " + cause;
}

// A file opened for reading its text whole, and its size, which is within the limit; false with
// `out` set when the load ends here.
bool openText(files::LoadFile& file, const std::string& path, bool records, uint64_t& size, LoadOutcome& out)
{
    if (!file.open(path, records, out))
        return false;
    std::string cause;
    if (file.size(size, cause)) {
        if (size <= MaxHexFileSize)
            return true;
        cause = causeText(EFBIG);
    }
    readFailed(path, cause, out);
    return false;
}

// The whole text of an Intel HEX file (or of any file: hex false), or a Failed or ReadError
// outcome.
bool readHexText(const std::string& path, std::string& text, LoadOutcome& out, bool hex = true)
{
    auto fail = [&](const std::string& cause) {
        readFailed(path, cause, out);
        return false;
    };
    files::LoadFile file;
    uint64_t size = 0;
    if (!openText(file, path, hex, size, out))
        return false;
    std::string cause;

    // Read in one go; a file that grows meanwhile is read on up to the limit.
    text.resize(size_t(size) + 1);
    size_t len = 0;
    for (;;) {
        const int64_t n = file.read(reinterpret_cast<uint8_t*>(text.data()) + len, text.size() - len, cause);
        if (n < 0)
            return fail(cause);
        len += size_t(n);
        if (len < text.size())
            break; // end of file
        if (len > MaxHexFileSize)
            return fail(causeText(EFBIG));
        text.resize(std::min(std::max<size_t>(text.size() * 2, 4096), MaxHexFileSize + 1));
    }
    text.resize(len);
    return true;
}

// Parses the whole lines of Intel HEX text in [p, end) into image, from line number i on. A line
// ends at CR LF, a lone LF or a lone CR; a break after the last line adds no empty line. Without
// `last` more text may follow: a line whose break is not seen yet (or a CR that may yet have its
// LF) is left for the next call. Returns where parsing stopped; `done` is set once the text has
// ended for the load (End Of File record, a byte out of bounds). Throws kestro::Error.
const char* parseHexLines(const char* p, const char* end, bool last, int& i, HexAddress& pos, ImageBytes& image,
                          LoadOutcome& out, bool& done)
{
    while (p < end) {
        const char* e = p;
        while (e < end && *e != '\n' && *e != '\r')
            ++e;
        if (!last && (e == end || (*e == '\r' && e + 1 == end)))
            break;
        const std::string_view line(p, size_t(e - p));
        if (e < end && *e == '\r')
            ++e;
        if (e < end && *e == '\n')
            ++e;
        p = e;

        bool dropped = false;
        const bool more = GetHexStr(line, i, pos, image, dropped);
        ++i;
        if (!more) {
            done = true;
            break;
        }
        if (dropped) {
            out.kind = LoadOutcome::Kind::OutOfBounds;
            out.line = i;
            done = true;
            break;
        }
    }
    return p;
}

LoadOutcome parseHex(std::string_view text, ImageBytes& image)
{
    LoadOutcome out;
    // A NUL ends the text.
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        text = text.substr(0, nul);

    auto work = std::make_unique<ImageBytes>(image);
    HexAddress pos;
    int i = 0;
    bool done = false;
    try {
        parseHexLines(text.data(), text.data() + text.size(), true, i, pos, *work, out, done);
    } catch (const Error& e) {
        out.kind = LoadOutcome::Kind::Failed;
        out.message = e.what();
        return out;
    }
    image = *work;
    return out;
}

// An Intel HEX file parsed as it is read, a piece at a time through one small buffer, straight
// into `image`: nothing holds the whole text. The outcome is that of reading the whole text first
// (readHexText) and parsing it then (parseHex): the file is read to its end even when the records
// end earlier, and a read failure or an oversized file wins over whatever the records said. On
// any outcome but Loaded the image holds what was parsed before the load stopped.
LoadOutcome streamHexFile(const std::string& path, ImageBytes& image)
{
    LoadOutcome out;
    auto fail = [&](const std::string& cause) {
        readFailed(path, cause, out);
        return out;
    };
    files::LoadFile file;
    uint64_t size = 0;
    if (!openText(file, path, true, size, out))
        return out;
    std::string cause;

    // Records are short: a buffer of this size holds many lines, and grows only for a longer one.
    size_t cap = 64 * 1024;
    std::unique_ptr<char[]> buf(new char[cap]);
    size_t held = 0;   // unparsed bytes at the start of buf
    size_t total = 0;  // bytes read from the file
    bool done = false; // the records have ended (or failed): the rest is only read
    std::string error; // the parse's failure, reported unless the read fails
    HexAddress pos;
    int i = 0;
    for (;;) {
        if (done)
            held = 0;
        else if (held == cap) {
            std::unique_ptr<char[]> bigger(new char[cap * 2]);
            std::memcpy(bigger.get(), buf.get(), held);
            buf = std::move(bigger);
            cap *= 2;
        }
        const int64_t n = file.read(reinterpret_cast<uint8_t*>(buf.get()) + held, cap - held, cause);
        if (n < 0)
            return fail(cause);
        total += size_t(n);
        if (total > MaxHexFileSize)
            return fail(causeText(EFBIG));
        const bool last = held + size_t(n) < cap; // end of file
        if (!done) {
            char* const fresh = buf.get() + held;
            size_t len = held + size_t(n);
            bool ends = last;
            // A NUL ends the text.
            if (const void* nul = std::memchr(fresh, '\0', size_t(n))) {
                len = size_t(static_cast<const char*>(nul) - buf.get());
                ends = true;
            }
            try {
                const char* stop = parseHexLines(buf.get(), buf.get() + len, ends, i, pos, image, out, done);
                held = len - size_t(stop - buf.get());
                std::memmove(buf.get(), stop, held);
            } catch (const Error& e) {
                error = e.what();
                done = true;
            }
            if (ends)
                done = true;
        }
        if (last)
            break;
    }
    if (!error.empty()) {
        out = LoadOutcome{};
        out.kind = LoadOutcome::Kind::Failed;
        out.message = error;
    }
    return out;
}

LoadOutcome parseSRec(std::string_view text, ImageBytes& image)
{
    LoadOutcome out;
    try {
        if (const int line = readSRecords(text, image)) {
            out.kind = LoadOutcome::Kind::OutOfBounds;
            out.line = line;
        }
    } catch (const Error& e) {
        out.kind = LoadOutcome::Kind::Failed;
        out.message = e.what();
    }
    return out;
}

// Record text from a file: Intel HEX or S-records.
LoadOutcome loadText(const std::string& path, ImageBytes& image, FileFormat format)
{
    if (format == FileFormat::IntelHex) {
        auto work = std::make_unique<ImageBytes>(image);
        const LoadOutcome out = streamHexFile(path, *work);
        if (out.refresh())
            image = *work;
        return out;
    }
    LoadOutcome out;
    std::string text;
    if (!readHexText(path, text, out))
        return out;
    return parseSRec(text, image);
}

LoadOutcome loadRaw(const std::string& path, ImageBytes& image)
{
    LoadOutcome out;
    files::LoadFile file;
    if (!file.open(path, false, out))
        return out;
    // One byte more than the image tells a larger file.
    auto data = std::make_unique<uint8_t[]>(MSize + 1);
    std::string cause;
    const int64_t n = file.read(data.get(), MSize + 1, cause);
    if (n < 0) {
        out.kind = LoadOutcome::Kind::Failed;
        out.message = "Не удалось прочитать файл " + path + ": " + cause;
        return out;
    }
    size_t len = size_t(n);
    if (len > MSize) {
        out.kind = LoadOutcome::Kind::OutOfBounds;
        len = MSize;
    }
    std::memcpy(image.data(), data.get(), len);
    return out;
}

// The index where the extension starts (the last "." after the last "/"), or npos.
size_t extensionPos(const std::string& path)
{
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos)
        return dot;
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > dot)
        return std::string::npos;
    return dot;
}

} // namespace

bool isHexFileName(const std::string& path)
{
    const size_t dot = extensionPos(path);
    if (dot == std::string::npos)
        return false;
    std::string ext = path.substr(dot);
    for (char& c : ext)
        if (c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
    return ext == ".HEX" || ext == ".HEXOUT";
}

std::string binFileName(const std::string& path)
{
    const size_t dot = extensionPos(path);
    return (dot == std::string::npos ? path : path.substr(0, dot)) + ".bin";
}

FileFormat toolFormatByName(const std::string& path)
{
    const size_t dot = extensionPos(path);
    std::string ext = dot == std::string::npos ? "" : path.substr(dot + 1);
    for (char& c : ext)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == "hex" || ext == "ihex" || ext == "hexout")
        return FileFormat::IntelHex;
    if (ext == "srec" || ext == "s19" || ext == "s28" || ext == "s37" || ext == "mot")
        return FileFormat::SRecord;
    return FileFormat::Raw;
}

LoadOutcome loadImageFile(const std::string& path, ImageBytes& image, FileFormat format)
{
    if (format == FileFormat::ByName)
        format = isHexFileName(path) ? FileFormat::IntelHex : FileFormat::Raw;
    return format == FileFormat::Raw ? loadRaw(path, image) : loadText(path, image, format);
}

LoadOutcome loadImageFileOnce(const std::string& path, ImageBytes& image, FileFormat format)
{
    if (format == FileFormat::ByName)
        format = isHexFileName(path) ? FileFormat::IntelHex : FileFormat::Raw;
    return format == FileFormat::IntelHex ? streamHexFile(path, image) : loadImageFile(path, image, format);
}

LoadOutcome loadImageData(std::string_view data, ImageBytes& image, FileFormat format)
{
    if (format == FileFormat::IntelHex)
        return parseHex(data, image);
    if (format == FileFormat::SRecord)
        return parseSRec(data, image);
    LoadOutcome out;
    if (data.size() > MSize)
        out.kind = LoadOutcome::Kind::OutOfBounds;
    std::memcpy(image.data(), data.data(), std::min<size_t>(data.size(), MSize));
    return out;
}

LoadOutcome readImageFile(const std::string& path, std::string& data, bool records)
{
    LoadOutcome out;
    readHexText(path, data, out, records);
    return out;
}

bool looksLikeRecordText(const uint8_t* data, size_t size)
{
    // A look at the start is enough: a record file is text from its first byte on.
    size = std::min<size_t>(size, 4096);
    size_t i = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF)
        i = 3; // a UTF-8 byte order mark some editors put in front
    while (i < size && (data[i] == '\r' || data[i] == '\n' || data[i] == ' ' || data[i] == '\t'))
        ++i;
    for (size_t k = i; k < size; ++k) {
        const uint8_t c = data[k];
        if ((c < 0x20 || c > 0x7E) && c != '\r' && c != '\n' && c != '\t')
            return false;
    }
    size_t end = i;
    while (end < size && data[end] != '\r' && data[end] != '\n')
        ++end;
    const std::string_view first(reinterpret_cast<const char*>(data) + i, end - i);
    auto hexDigits = [](std::string_view v) {
        return std::all_of(v.begin(), v.end(), [](char c) { return HexDigitToInt(c) >= 0; });
    };
    // Intel HEX: ':' then at least count, address, type and checksum, in whole bytes.
    if (first.size() >= 11 && first[0] == ':' && (first.size() - 1) % 2 == 0)
        return hexDigits(first.substr(1));
    // S-record: 'S', the type digit, then at least count, a 16-bit address and checksum.
    if (first.size() >= 10 && first[0] == 'S' && first[1] >= '0' && first[1] <= '9' && first.size() % 2 == 0)
        return hexDigits(first.substr(2));
    return false;
}

} // namespace kestro
