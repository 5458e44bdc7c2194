#include "cli/Inputs.h"

#include "image/ImageDocument.h"
#include "ops/Session.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <unistd.h>

namespace kestro {

bool readInput(const Request& r, const std::string& file, Input& in, std::string& error)
{
    if (file == "-") {
        constexpr size_t Limit = size_t(64) << 20;
        char buf[65536];
        for (ssize_t n; (n = ::read(STDIN_FILENO, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 || in.data.size() + size_t(n) > Limit) {
                error = "Ошибка чтения стандартного ввода: " +
                        std::string(n < 0 ? std::strerror(errno) : "больше 64 МиБ") + ".";
                return false;
            }
            in.data.append(buf, size_t(n));
        }
    } else {
        in.byName = r.format == FileFormat::ByName;
        in.format = in.byName ? toolFormatByName(file) : r.format;
        const FileReport rep = ImageDocument::report(readImageFile(file, in.data, in.format != FileFormat::Raw));
        error = rep.detail;
        return rep.ok;
    }
    if (r.format != FileFormat::ByName) {
        in.format = r.format;
    } else {
        const auto* d = reinterpret_cast<const uint8_t*>(in.data.data());
        const size_t first = in.data.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
        in.format = !looksLikeRecordText(d, in.data.size()) ? FileFormat::Raw
                    : in.data[first] == ':'                 ? FileFormat::IntelHex
                                                            : FileFormat::SRecord;
    }
    return true;
}

bool writeToOutput(FileFormat format, const ImageBytes& image, std::ostream& out, std::string& error)
{
    const std::string bytes = ImageDocument::encode(image, format == FileFormat::ByName ? FileFormat::Raw : format);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.flush();
    if (!out)
        error = "Ошибка записи в стандартный вывод.";
    return bool(out);
}

bool loadForChip(const Request& r, ImageBytes& image, std::string& error)
{
    const std::string& file = r.files[0];
    Input in;
    if (!readInput(r, file, in, error))
        return false;
    image.fill(Image::fillByte(r.fill));
    if (const FileReport rep = ImageDocument(image).loadBytes(in.data, in.format); !rep.ok) {
        error = rep.detail;
        return false;
    }
    // What the file covers: loaded once more over the other fill byte, a byte the file holds
    // reads the same both times, one it leaves alone does not.
    auto other = std::make_unique<ImageBytes>();
    other->fill(Image::fillByte(1 - r.fill));
    loadImageData(in.data, *other, in.format);
    auto held = [&](uint32_t i) { return image[i] == (*other)[i]; };
    uint32_t lo = 0, hi = MSize;
    while (lo < MSize && !held(lo))
        ++lo;
    while (hi > lo && !held(hi - 1))
        --hi;
    const std::string refused = ": микросхема не затронута.";
    if (lo == hi) {
        error = "kestro-cli: файл \"" + file + "\" не содержит ни одного байта" + refused;
        return false;
    }
    if (in.byName && in.format == FileFormat::Raw && lo == 0 && looksLikeRecordText(image.data(), hi)) {
        error = "kestro-cli: файл \"" + file + "\" содержит текст Intel HEX или S-record, а по имени "
                "читается как двоичный образ" + refused +
                " Укажите --format ihex или --format srec, или --format raw, если это действительно "
                "двоичный образ.";
        return false;
    }
    const uint32_t base = Image::slotBase(r.slot);
    uint32_t i = std::max(base, lo);
    while (i < std::min(base + BlkSize, hi) && !held(i))
        ++i;
    if (i >= std::min(base + BlkSize, hi)) {
        error = "kestro-cli: файл \"" + file + "\" занимает адреса " + Session::hex5(lo) + "-" +
                Session::hex5(hi - 1) + " и не содержит ни одного байта микросхемы " +
                std::to_string(r.slot + 1) + " (адреса " + Session::hex5(base) + "-" +
                Session::hex5(base + BlkSize - 1) + ")" + refused;
        return false;
    }
    return true;
}

} // namespace kestro
