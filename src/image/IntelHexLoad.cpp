// Intel HEX files and text parsed into the memory image, the text a piece at a time as it is read.
#include "image/IntelHexLoad.h"
#include "core/Error.h"
#include "image/FileAccess.h"
#include "image/IntelHex.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kestro {

namespace {

using files::causeText;
using files::MaxHexFileSize;

// The first CR or LF in [p, end), or end. Eight bytes are looked at a step (a byte of a word is
// CR or LF when that byte of the word XOR the character is zero); the last few one by one.
const char* lineEnd(const char* p, const char* end)
{
    constexpr uint64_t Ones = 0x0101010101010101u, Highs = 0x8080808080808080u;
    constexpr uint64_t Lf = Ones * '\n', Cr = Ones * '\r';
    while (end - p >= 8) {
        uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const uint64_t lf = w ^ Lf, cr = w ^ Cr;
        if (((lf - Ones) & ~lf & Highs) | ((cr - Ones) & ~cr & Highs))
            break;
        p += 8;
    }
    while (p < end && *p != '\n' && *p != '\r')
        ++p;
    return p;
}

// Parses the whole lines of Intel HEX text in [p, end) into image, from line number i on. A line
// ends at CR LF, a lone LF or a lone CR; a break after the last line adds no empty line. Without
// `last` more text may follow: a line whose break is not seen yet (or a CR that may yet have its
// LF) is left for the next call. Returns where parsing stopped; `done` is set once the text has
// ended for the load (End Of File record, a byte out of bounds). Throws kestro::Error.
const char* parseHexLines(const char* p, const char* end, bool last, int& i, HexAddress& pos, ImageBytes& image,
                          LoadOutcome& out, bool& done, StoredBytes* stored)
{
    while (p < end) {
        const char* e = lineEnd(p, end);
        if (!last && (e == end || (*e == '\r' && e + 1 == end)))
            break;
        const std::string_view line(p, size_t(e - p));
        if (e < end && *e == '\r')
            ++e;
        if (e < end && *e == '\n')
            ++e;
        p = e;

        bool dropped = false;
        const bool more = GetHexStr(line, i, pos, image, dropped, stored);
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

} // namespace

LoadOutcome parseHex(std::string_view text, ImageBytes& image, StoredBytes* stored)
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
        parseHexLines(text.data(), text.data() + text.size(), true, i, pos, *work, out, done, stored);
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
// (readWhole) and parsing it then (parseHex): the file is read to its end even when the records
// end earlier, and a read failure or an oversized file wins over whatever the records said. On
// any outcome but Loaded the image holds what was parsed before the load stopped.
LoadOutcome streamHexFile(const std::string& path, ImageBytes& image, const LoadNotes* notes)
{
    LoadOutcome out;
    auto fail = [&](const std::string& cause) {
        files::readFailed(path, cause, out);
        return out;
    };
    files::LoadFile file;
    uint64_t size = 0;
    if (!files::openText(file, path, true, size, out))
        return out;
    std::string cause;

    // Records are short: a buffer of this size holds many lines, and grows only for a longer one.
    // Given room (LoadNotes::room), the file is read into it a piece at a time, each piece after
    // the last, and nothing there is moved or overwritten: what notes->read was given from the
    // room stays in place. Once the room is full the load goes on in a buffer of its own.
    constexpr size_t Piece = 64 * 1024;
    std::unique_ptr<char[]> owned;
    char* buf = notes && notes->room && notes->roomSize > 0 ? notes->room : nullptr;
    size_t cap = buf ? notes->roomSize : 0;
    size_t begin = 0, end = 0; // the bytes read and not yet parsed: [begin, end) of buf
    size_t total = 0;          // bytes read from the file
    bool done = false;         // the records have ended (or failed): the rest is only read
    std::string error;         // the parse's failure, reported unless the read fails
    HexAddress pos;
    int i = 0;
    for (;;) {
        if (done)
            begin = end = owned ? 0 : end;
        if (end == cap) {
            // Full (or nothing yet): the unparsed bytes go on in a buffer of the load's own, one
            // piece, or twice their size for a line longer than that.
            const size_t held = end - begin;
            std::unique_ptr<char[]> bigger(new char[std::max(Piece, held * 2)]);
            if (held)
                std::memcpy(bigger.get(), buf + begin, held);
            cap = std::max(Piece, held * 2);
            owned = std::move(bigger);
            buf = owned.get();
            begin = 0;
            end = held;
        }
        const size_t ask = owned ? cap - end : std::min(Piece, cap - end);
        const int64_t n = file.read(reinterpret_cast<uint8_t*>(buf + end), ask, cause);
        if (n < 0)
            return fail(cause);
        if (notes && notes->read && n > 0)
            notes->read(reinterpret_cast<const uint8_t*>(buf + end), size_t(n));
        total += size_t(n);
        if (total > MaxHexFileSize)
            return fail(causeText(EFBIG));
        const bool last = size_t(n) < ask; // end of file
        char* const fresh = buf + end;
        end += size_t(n);
        if (!done) {
            size_t len = end;
            bool ends = last;
            // A NUL ends the text.
            if (const void* nul = std::memchr(fresh, '\0', size_t(n))) {
                len = size_t(static_cast<const char*>(nul) - buf);
                ends = true;
            }
            try {
                const char* stop = parseHexLines(buf + begin, buf + len, ends, i, pos, image, out, done,
                                                 notes ? notes->stored : nullptr);
                begin = size_t(stop - buf);
                if (owned && !last) { // the unparsed rest to the front
                    std::memmove(buf, buf + begin, end - begin);
                    end -= begin;
                    begin = 0;
                }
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

} // namespace kestro
