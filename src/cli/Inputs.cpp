#include "cli/Inputs.h"

#include "image/Coverage.h"
#include "image/ImageDocument.h"
#include "ops/Session.h"

#include <cerrno>
#include <cstring>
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
        const FileReport rep = ImageDocument::report(readImageFile(file, in.data, isRecordFormat(in.format)));
        error = rep.detail;
        return rep.ok;
    }
    in.format = r.format != FileFormat::ByName ? r.format : sniffFormat(in.data);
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
    const Coverage covered = fileCoverage(in.data, in.format, image, Image::fillByte(r.fill), r.slot);
    const std::string refused = ": микросхема не затронута.";
    if (covered.empty()) {
        error = "kestro-cli: файл \"" + file + "\" не содержит ни одного байта" + refused;
        return false;
    }
    if (in.byName && in.format == FileFormat::Raw && covered.first == 0 &&
        looksLikeRecordText(image.data(), covered.end)) {
        error = "kestro-cli: файл \"" + file + "\" содержит текст Intel HEX или S-record, а по имени "
                "читается как двоичный образ" + refused +
                " Укажите --format ihex или --format srec, или --format raw, если это действительно "
                "двоичный образ.";
        return false;
    }
    if (!covered.slotHeld) {
        const uint32_t base = Image::slotBase(r.slot);
        error = "kestro-cli: файл \"" + file + "\" занимает адреса " + Session::hex5(covered.first) + "-" +
                Session::hex5(covered.end - 1) + " и не содержит ни одного байта микросхемы " +
                std::to_string(r.slot + 1) + " (адреса " + Session::hex5(base) + "-" +
                Session::hex5(base + BlkSize - 1) + ")" + refused;
        return false;
    }
    return true;
}

} // namespace kestro
