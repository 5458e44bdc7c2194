// job create: the image loaded and checked as program would load it, its slot's SHA-256 and the
// settings written into a job file; no programmer.
#include "cli/Commands.h"
#include "cli/Floor.h"
#include "cli/Inputs.h"
#include "cli/Job.h"
#include "cli/Serial.h"
#include "cli/SmallFiles.h"

#include <memory>
#include <ostream>
#ifdef _WIN32
#include "core/WinText.h"
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace kestro {

namespace {

// The file's name from the root, so that the job means the same file from any folder.
std::string absoluteName(const std::string& name)
{
#ifdef _WIN32
    // The buffer holds 32768 wide characters; when the full name would not fit, the call returns
    // the size it needs, so n >= the buffer's size means no usable result and the name is kept as
    // given.
    wchar_t buf[32768];
    const DWORD n = ::GetFullPathNameW(widen(name).c_str(), DWORD(std::size(buf)), buf, nullptr);
    return n > 0 && n < std::size(buf) ? narrow(std::wstring(buf, n)) : name;
#else
    if (!name.empty() && name[0] == '/')
        return name;
    char cwd[4096];
    // If the working folder cannot be read (or is longer than 4096 bytes), the name stays
    // relative.
    if (!::getcwd(cwd, sizeof cwd))
        return name;
    std::string base = cwd;
    std::string rest = name;
    // Leading "./" pieces are dropped one after another ("././a.bin" becomes "a.bin"); "../" is
    // kept, not resolved.
    while (rest.rfind("./", 0) == 0)
        rest = rest.substr(2);
    // A slash is added only when the folder does not end in one, so from "/" the result is
    // "/a.bin", not "//a.bin".
    return base + (base.back() == '/' ? "" : "/") + rest;
#endif
}

} // namespace

int runJob(const Request& r, std::ostream& out, std::ostream& err, const CliOptions&)
{
    // These two actions are handed on before the -o check, so they need no output file.
    if (r.files[0] == "release" || r.files[0] == "retire")
        return runJobFloor(r, out, err);
    if (r.files[0] != "create") {
        err << "kestro-cli: job: неизвестное действие \"" << r.files[0]
            << "\": есть job create, job release и job retire"
            << "\nСправка: kestro-cli --help" << std::endl;
        return ExitUsage;
    }
    if (r.output.empty()) {
        err << "kestro-cli: job: укажите файл для сохранения образа: -o ФАЙЛ\nСправка: kestro-cli --help" << std::endl;
        return ExitUsage;
    }
    // A copy with the image file alone as its only file, so loadForChip reads it as files[0].
    Request load = r;
    load.files = {r.files[1]};
    if (load.files[0] == "-") {
        err << "kestro-cli: job create: образ задания - файл, не стандартный ввод" << std::endl;
        return ExitUsage;
    }
    const auto image = std::make_unique<ImageBytes>();
    std::string error, fileSha256;
    if (!loadForChip(load, *image, error, &fileSha256)) {
        err << error << std::endl;
        return ExitUsage;
    }
    Job job;
    job.image = absoluteName(load.files[0]);
    // The slot's hash is taken before placeBlank changes the image, the same order onLoadedImage
    // follows when it compares it.
    job.sha256 = slotSha256(*image, r.slot);
    job.slot = r.slot;
    job.voltage = r.voltage;
    job.fill = r.fill;
    job.format = r.format;
    job.blankOnly = r.blankOnly;
    if (!r.serial.empty()) {
        SerialSettings settings;
        if (!SerialSettings::parse(r.serial, settings, error) || !settings.placeBlank(*image, r.slot, error)) {
            err << "kestro-cli: " << error << std::endl;
            return ExitUsage;
        }
        job.serial = settings.text();
    }
    if (!r.quiet)
        printChecksums(err, *image, r.slot, load.files[0], fileSha256);
    if (!replaceSmallFile(r.output, job.toJson(), error)) {
        err << "kestro-cli: задание " << r.output << " не записано: " << error << std::endl;
        return ExitUsage;
    }
    // The slot is shown counted from 1.
    out << "Задание " << r.output << ": образ " << job.image << ", банк " << r.slot + 1 << ", SHA-256 " << job.sha256
        << std::endl;
    return ExitOk;
}

} // namespace kestro
