/*
 * Gets a chip image from a file or from standard input and checks it before any chip is touched.
 * readInput reads the bytes and settles the format. loadForChip fills the image with the fill byte
 * and loads the bytes into it. It then refuses three kinds of file: one that covers nothing, a raw
 * file chosen by its name that looks like record text, and one with no byte in the chosen slot.
 * The remaining functions compute per-slot SHA-256, CRC-32 and 16-bit byte sums, print them to the
 * error stream, and write an encoded image to an output stream.
 */
#include "cli/Inputs.h"
#include "core/Hex.h"

#include "image/Checksums.h"
#include "image/Coverage.h"
#include "image/ImageDocument.h"
#include "ops/Journal.h"
#include "ops/Session.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <unistd.h>

namespace kestro {

bool readInput(const Request& r, const std::string& file, Input& in, std::string& error)
{
    if (file == "-") {
        // Standard input is capped at 64 MiB (64 << 20 = 67,108,864 bytes); a chunk that would
        // cross the cap fails the whole read.
        constexpr size_t Limit = size_t(64) << 20;
        char buf[65536];
        // read returning 0 ends the loop at end of input; EINTR retries, and any other error
        // fails.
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
        // A named file returns from this branch with the file report's result, so only standard
        // input reaches the sniffing below.
        in.byName = r.format == FileFormat::ByName;
        in.format = in.byName ? toolFormatByName(file) : r.format;
        const FileReport rep = ImageDocument::report(readImageFile(file, in.data, isRecordFormat(in.format)));
        error = rep.detail;
        return rep.ok;
    }
    // Standard input has no name, so ByName falls back to sniffing the bytes.
    in.format = r.format != FileFormat::ByName ? r.format : sniffFormat(in.data);
    return true;
}

bool writeToOutput(FileFormat format, const ImageBytes& image, std::ostream& out, std::string& error)
{
    // ByName means nothing for output, so it is written as raw binary.
    const std::string bytes = ImageDocument::encode(image, format == FileFormat::ByName ? FileFormat::Raw : format);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    out.flush();
    if (!out)
        error = "Ошибка записи в стандартный вывод.";
    return bool(out);
}

std::string slotSha256(const ImageBytes& image, int slot)
{
    // Hashes BlkSize bytes from the slot's base address in the image.
    return sha256Hex(image.data() + Image::slotBase(slot), BlkSize);
}

SlotFigures slotFigures(const ImageBytes& image, int slot)
{
    const uint8_t* bytes = image.data() + Image::slotBase(slot);
    SlotFigures f;
    f.sha256Known = sha256Digest(bytes, BlkSize, f.sha256);
    f.crc = crc32(bytes, BlkSize);
    f.sum = byteSum16(bytes, BlkSize);
    return f;
}

std::array<std::optional<SlotFigures>, SlotCount> heldSlotFigures(const ImageBytes& image,
                                                                  const std::array<Coverage, SlotCount>& covered)
{
    // Only slots the coverage marks as held get figures; when none is held, slot 0 is reported
    // anyway, so at least one set of figures is always there.
    std::array<std::optional<SlotFigures>, SlotCount> figures;
    bool any = false;
    for (int slot = 0; slot < SlotCount; ++slot)
        if (covered[size_t(slot)].slotHeld) {
            figures[size_t(slot)] = slotFigures(image, slot);
            any = true;
        }
    if (!any)
        figures[0] = slotFigures(image, 0);
    return figures;
}

namespace {

void slotChecksums(std::ostream& err, int slot, const SlotFigures& f)
{
    const uint32_t base = Image::slotBase(slot);
    // Banks are numbered from 1 (slot + 1) and show the slot's first and last address.
    const std::string bank = "Банк " + std::to_string(slot + 1) + " (" + Session::hex5(base) + "-" +
                             Session::hex5(base + BlkSize - 1) + ") ";
    char crc[16], sum[16];
    std::snprintf(crc, sizeof crc, "%08X", unsigned(f.crc));
    std::snprintf(sum, sizeof sum, "%04X", unsigned(f.sum));
    // A digest that could not be computed prints an empty SHA-256 value; the line itself stays.
    err << bank << "SHA-256: " << (f.sha256Known ? lowerHex(f.sha256, sizeof f.sha256) : std::string()) << '\n'
        << bank << "CRC-32: " << crc << '\n'
        << bank << "сумма байт: " << sum << '\n';
}

void fileChecksum(std::ostream& err, const std::string& file, const std::string& fileSha256)
{
    // The file's hash line appears only when a hash was given; the flush happens either way.
    if (!fileSha256.empty())
        err << "Файл " << (file == "-" ? "(стандартный ввод)" : file) << " SHA-256: " << fileSha256 << '\n';
    err << std::flush;
}

} // namespace

void printChecksums(std::ostream& err, const ImageBytes& image, int slot, const std::string& file,
                    const std::string& fileSha256)
{
    slotChecksums(err, slot, slotFigures(image, slot));
    fileChecksum(err, file, fileSha256);
}

void printChecksums(std::ostream& err, const std::array<std::optional<SlotFigures>, SlotCount>& slots,
                    const std::string& file, const std::string& fileSha256)
{
    for (int slot = 0; slot < SlotCount; ++slot)
        if (slots[size_t(slot)])
            slotChecksums(err, slot, *slots[size_t(slot)]);
    fileChecksum(err, file, fileSha256);
}

bool loadForChip(const Request& r, ImageBytes& image, std::string& error, std::string* fileSha256)
{
    const std::string& file = r.files[0];
    Input in;
    if (!readInput(r, file, in, error))
        return false;
    // The hash covers the bytes as read, before any decoding.
    if (fileSha256)
        *fileSha256 = sha256Hex(reinterpret_cast<const uint8_t*>(in.data.data()), in.data.size());
    // Addresses the file does not set keep the fill byte; the same fill byte is passed to
    // fileCoverage.
    image.fill(Image::fillByte(r.fill));
    if (const FileReport rep = ImageDocument(image).loadBytes(in.data, in.format); !rep.ok) {
        error = rep.detail;
        return false;
    }
    const Coverage covered = fileCoverage(in.data, in.format, image, Image::fillByte(r.fill), r.slot);
    const std::string refused = ": микросхема не затронута.";
    // Refusals come in this order: no byte at all, then the record-text check, then no byte in the
    // chosen slot. Each message ends by saying the chip was not touched.
    if (covered.empty()) {
        error = "kestro-cli: файл \"" + file + "\" не содержит ни одного байта" + refused;
        return false;
    }
    // Applies only when raw was chosen from the file's name and the file starts at address 0; an
    // explicit --format raw, or standard input, skips this check.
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
        // covered.end is one past the last address, hence end - 1 in the range shown.
        error = "kestro-cli: файл \"" + file + "\" занимает адреса " + Session::hex5(covered.first) + "-" +
                Session::hex5(covered.end - 1) + " и не содержит ни одного байта микросхемы " +
                std::to_string(r.slot + 1) + " (адреса " + Session::hex5(base) + "-" +
                Session::hex5(base + BlkSize - 1) + ")" + refused;
        return false;
    }
    return true;
}

} // namespace kestro
