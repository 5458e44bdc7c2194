// job create: the image loaded and checked as program would load it, its slot's SHA-256 and the
// settings written into a job file; no programmer.
#include "cli/Commands.h"
#include "cli/Floor.h"
#include "cli/Inputs.h"
#include "cli/Job.h"
#include "cli/Serial.h"
#include "cli/SmallFiles.h"

#include <memory>
#include <optional>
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
    wchar_t buf[32768];
    const DWORD n = ::GetFullPathNameW(widen(name).c_str(), DWORD(std::size(buf)), buf, nullptr);
    return n > 0 && n < std::size(buf) ? narrow(std::wstring(buf, n)) : name;
#else
    if (!name.empty() && name[0] == '/')
        return name;
    char cwd[4096];
    if (!::getcwd(cwd, sizeof cwd))
        return name;
    std::string base = cwd;
    std::string rest = name;
    while (rest.rfind("./", 0) == 0)
        rest = rest.substr(2);
    return base + (base.back() == '/' ? "" : "/") + rest;
#endif
}

// A number list for the operator: "нет" when empty.
std::string numberList(const std::vector<uint64_t>& numbers)
{
    std::string text;
    for (uint64_t n : numbers) {
        if (!text.empty())
            text += ' ';
        text += std::to_string(n);
    }
    return text.empty() ? "нет" : text;
}

// job status: the job's serial numbers as its counter holds them, numbers taken for chips whose
// runs never ended above all (exit status 1 while there are any).
int jobStatus(const Request& r, std::ostream& out, std::ostream& err)
{
    const std::string& path = r.files[1];
    Job job;
    std::string error;
    if (!Job::read(path, job, error)) {
        err << error << std::endl;
        return ExitUsage;
    }
    if (job.serial.empty()) {
        out << "Задание " << path << ": без серийных номеров" << std::endl;
        return ExitOk;
    }
    SerialSettings settings;
    SerialCounter::Status status;
    const SerialCounter counter(path + ".serial", true);
    if (!SerialSettings::parse(job.serial, settings, error) || !counter.status(settings, status, error)) {
        err << "kestro-cli: " << error << std::endl;
        return ExitUsage;
    }
    out << "Задание " << path << ": серийные номера " << job.serial << ", счётчик " << counter.path() << "\n"
        << "Следующий номер: " << (status.exhausted ? "нет (номера исчерпаны)" : std::to_string(status.next)) << "\n"
        << "Возвращённые номера (будут выданы снова): " << numberList(status.free) << "\n"
        << "Взятые номера без итога (их запуск не закончился: записан ли номер в микросхему, неизвестно): "
        << numberList(status.taken) << std::endl;
    return status.taken.empty() ? ExitOk : ExitProblem;
}

} // namespace

int runJob(const Request& r, std::ostream& out, std::ostream& err, const CliOptions&)
{
    if (r.files[0] == "status") {
        if (r.given) {
            err << "kestro-cli: job status: параметры не указываются, только файл задания"
                << "\nСправка: kestro-cli --help" << std::endl;
            return ExitUsage;
        }
        return jobStatus(r, out, err);
    }
    if (r.files[0] == "release" || r.files[0] == "retire")
        return runJobFloor(r, out, err);
    if (r.files[0] != "create") {
        err << "kestro-cli: job: неизвестное действие \"" << r.files[0]
            << "\": есть job create, job status, job release и job retire"
            << "\nСправка: kestro-cli --help" << std::endl;
        return ExitUsage;
    }
    if (r.output.empty()) {
        err << "kestro-cli: job create: укажите файл задания: -o ЗАДАНИЕ" << "\nСправка: kestro-cli --help"
            << std::endl;
        return ExitUsage;
    }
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
    job.sha256 = slotSha256(*image, r.slot);
    job.slot = r.slot;
    job.voltage = r.voltage;
    job.fill = r.fill;
    job.format = r.format;
    job.blankOnly = r.blankOnly;
    std::optional<SerialSettings> settings;
    if (!r.serial.empty()) {
        if (!SerialSettings::parse(r.serial, settings.emplace(), error) ||
            !settings->placeBlank(*image, r.slot, error)) {
            err << "kestro-cli: " << error << std::endl;
            return ExitUsage;
        }
        job.serial = settings->text();
    }
    if (!r.quiet)
        printChecksums(err, *image, r.slot, load.files[0], fileSha256);
    // The counter first: a job whose numbers have nowhere to be kept is not written. One that is
    // there already (the job made again under its name) keeps its numbers.
    bool made = false;
    SerialCounter::Status counted;
    if (settings && !SerialCounter(r.output + ".serial").create(*settings, made, counted, error)) {
        err << "kestro-cli: задание " << r.output << " не записано: " << error << std::endl;
        return ExitUsage;
    }
    if (!replaceSmallFile(r.output, job.toJson(), error)) {
        err << "kestro-cli: задание " << r.output << " не записано: " << error << std::endl;
        return ExitUsage;
    }
    out << "Задание " << r.output << ": образ " << job.image << ", банк " << r.slot + 1 << ", SHA-256 " << job.sha256
        << std::endl;
    if (settings)
        out << "Счётчик серийных номеров " << r.output << ".serial" << (made ? "" : " уже был и сохранён")
            << ": следующий номер "
            << (counted.exhausted ? std::string("нет (номера исчерпаны)") : std::to_string(counted.next)) << std::endl;
    return ExitOk;
}

} // namespace kestro
