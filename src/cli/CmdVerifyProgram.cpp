// verify and program: the file loaded and checked before the programmer is touched, then the
// chip compared with, or programmed from, its slot; program --dry-run: the first pass only;
// program --all: every programmer found at once; blank-check: the same pass without a single line per byte, to say what the chip holds. With a
// job, its image and settings; with a serial number, one taken for each chip and written into
// the slot first.
#include "cli/ChipRun.h"
#include "cli/Floor.h"
#include "cli/Gang.h"
#include "cli/Inputs.h"
#include "cli/Job.h"
#include "cli/JournalTable.h"
#include "cli/Serial.h"
#include "cli/SerialSource.h"

#include "image/ImageDocument.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>

namespace kestro {

namespace {

enum class Pass { Verify, Program, BlankCheck };

// The chip as a first pass of programming found it, in the dry run's words.
const char* stateText(Session::ChipState s, bool blankCheck)
{
    switch (s) {
    case Session::ChipState::Blank: return "чистая";
    case Session::ChipState::Equal: return "совпадает с образом";
    case Session::ChipState::Partly: return "частично запрограммирована";
    case Session::ChipState::Blocked:
        return blankCheck ? "запись невозможна (в микросхеме 1 там, где в образе 0)" : "частично запрограммирована";
    }
    return "";
}

// program --dry-run: its first pass, then a summary.
void preview(Session& session, Host& host)
{
    const Session::DryRun d = session.ProgramDryRun();
    if (!d.ran)
        return;
    auto say = [&](const std::string& line) { host.printTxt(line, LogColor::WindowText); };
    say("Будет записано байт: " + std::to_string(d.pendingBytes));
    say("Будет записано страниц: " + std::to_string(d.pendingPages));
    if (d.blockedBytes >= 16)
        say("Заблокировано байт: " + std::to_string(d.blockedBytes) +
            " (с 16 проход останавливается: остальные страницы не проверялись)");
    else
        say("Заблокировано байт: " + std::to_string(d.blockedBytes));
    say(std::string("Микросхема: ") + stateText(d.survey.state(), false));
}

// blank-check: the whole chip gone over, what it holds said in a few lines.
void blankCheck(Session& session, Host& host, bool withImage)
{
    const Session::DryRun d = session.ProgramDryRun(true);
    if (!d.ran)
        return;
    auto say = [&](const std::string& line) { host.printTxt(line, LogColor::WindowText); };
    const Session::ChipState state = d.survey.state();
    if (!withImage)
        say(std::string("Микросхема: ") + (state == Session::ChipState::Blank ? "чистая" : "не чистая"));
    else
        say(std::string("Микросхема: ") + stateText(state, true));
    if (state == Session::ChipState::Blank)
        return;
    say("Непустых байт: " + std::to_string(d.survey.nonBlankBytes) + ", первый по адресу " +
        Session::hex5(uint32_t(d.survey.firstNonBlank)));
    if (withImage && state != Session::ChipState::Equal) {
        say("Будет записано байт: " + std::to_string(d.pendingBytes));
        say("Заблокировано байт: " + std::to_string(d.blockedBytes));
    }
}

// The serial number a verified chip holds, as a log line.
std::string serialOnChip(const SerialSettings& settings, const std::vector<uint8_t>& bytes)
{
    uint64_t n = 0;
    if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0; }))
        return "Серийный номер в микросхеме: нет (байты пустые)";
    if (settings.decode(bytes, n))
        return "Серийный номер в микросхеме: " + std::to_string(n);
    std::string hex;
    for (uint8_t b : bytes) {
        char x[4];
        std::snprintf(x, sizeof x, " %02X", b);
        hex += x;
    }
    return "Серийный номер в микросхеме: не в формате " + std::string(serialFormatName(settings.format)) + " (байты" + hex + ")";
}

// What every run of one command line takes from its image: the file, the image, the serial
// number's place and counter. (A gang's sites share it.)
struct Loaded {
    Request r; // as the job makes it
    ImageBytes image;
    bool file = true;                 // an image file was loaded (blank-check may go without)
    std::string fileSha256;           // of the file's bytes
    mutable std::once_flag checksums; // said once (a gang: by the first site that finds its programmer)
    std::optional<SerialSettings> serial; // where a serial number goes
    std::optional<SerialCounter> counter; // programming: where the next one is kept
    SerialSource* source = nullptr;       // programming a released job: the floor's database
};

// The loaded image goes into the session's after the start-up, as a Load in the window would;
// programming with a serial number takes its number first, before the programmer is touched, and
// gives it back when no page command went out to the chip.
class OnLoadedImage final : public ChipOperation {
public:
    OnLoadedImage(const Loaded& l, Pass pass, std::ostream& err) : l_(l), pass_(pass), err_(&err) {}
    ~OnLoadedImage() override
    {
        std::string error;
        if (taken_ && pageCommands_ == 0 &&
            !(l_.source ? l_.source->giveBack(number_, error) : l_.counter->giveBack(*l_.serial, number_, error)))
            *err_ << "kestro-cli: " << error << std::endl;
    }

    bool prepare(Session&, std::ostream& err) override
    {
        err_ = &err;
        if (!l_.counter && !l_.source)
            return true;
        std::string error;
        const bool dry = l_.r.dryRun;
        const bool got = l_.source ? (dry ? l_.source->peek(number_, error) : l_.source->take(number_, error))
                                   : (dry ? l_.counter->peek(*l_.serial, number_, error)
                                          : l_.counter->take(*l_.serial, number_, error));
        if (got && !l_.serial->fits(number_)) {
            error = "номер " + std::to_string(number_) + " не помещается в серийный номер задания";
            if (!dry && l_.source)
                l_.source->giveBack(number_, error);
            return false;
        }
        if (!got) {
            err << "kestro-cli: " << error << ": микросхема не затронута." << std::endl;
            return false;
        }
        numbered_ = true;
        taken_ = !dry;
        return true;
    }

    int act(Session& session, CliHost& host) override
    {
        const Request& r = l_.r;
        if (l_.file) {
            host.printTxt(ImageDocument::loadingLine(r.files[0]), LogColor::WindowText);
            // The checksums of the image as loaded (before a serial number), to compare with the
            // work order, once the programmer is there.
            if (!r.quiet)
                std::call_once(l_.checksums, [&] {
                    host.finish();
                    printChecksums(*err_, l_.image, r.slot, r.files[0], l_.fileSha256);
                });
        }
        session.image->Buffer = l_.image;
        if (l_.serial) {
            session.serialAt = l_.serial->address;
            session.serialLength = l_.serial->length;
        }
        if (numbered_) {
            l_.serial->write(session.image->Buffer, r.slot, number_);
            session.serial = std::to_string(number_);
            host.printTxt(std::string(r.dryRun ? "Серийный номер (пробно, не взят): " : "Серийный номер: ") +
                              session.serial,
                          LogColor::WindowText);
        }
        if (l_.file)
            session.imageFromFile(journalFileName(r.files[0]));
        session.blankOnly = r.blankOnly;
        switch (pass_) {
        case Pass::Verify:
            session.VerifyCmd(); // the chip's own serial number is not compared, but said
            if (l_.serial && session.lastOutcome != Session::Outcome::Stopped &&
                session.lastOutcome != Session::Outcome::LinkFailed)
                host.printTxt(serialOnChip(*l_.serial, session.serialOnChip()), LogColor::WindowText);
            break;
        case Pass::Program:
            if (r.dryRun)
                preview(session, host);
            else
                session.ProgramCmd();
            break;
        case Pass::BlankCheck: blankCheck(session, host, l_.file); break;
        }
        return exitStatus(session.lastOutcome, host);
    }
    int conclude(int status, Session& session, CliHost&, std::ostream&, std::ostream&) override
    {
        pageCommands_ = session.pageCommands();
        return status;
    }
    // The number written into this chip; none when it reached no chip and goes back to the counter.
    std::string serial() const override
    {
        return numbered_ && taken_ && pageCommands_ > 0 ? std::to_string(number_) : std::string();
    }

private:
    const Loaded& l_;
    Pass pass_;
    std::ostream* err_;
    uint64_t number_ = 0;
    bool numbered_ = false;  // a number is written into this chip's image
    bool taken_ = false;     // taken from the counter (not a dry run's look)
    uint32_t pageCommands_ = 0;
};

// The file is read before the programmer is touched: an image that was not read whole, or that
// cannot be what the operator means, is neither programmed nor verified against; nor is a job's
// image that changed since the job was made, nor one whose serial number cannot be written.
int onLoadedImage(const Request& given, Pass pass, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    const auto l = std::make_unique<Loaded>();
    Request& r = l->r;
    r = given;
    const std::string untouched = ": микросхема не затронута.";
    std::optional<Job> job;
    // A released job: fetched from the floor's database (or its local copy) and read as any job.
    std::unique_ptr<FloorRun> floor;
    if (isFloorJob(r.job) || !r.database.empty()) {
        if (const int status = openFloorJob(r, pass == Pass::Program && !r.dryRun, floor, err))
            return status;
        r.job = floor->jobFile();
    }
    if (!r.job.empty()) {
        std::string error;
        if (!Job::read(r.job, job.emplace(), error)) {
            err << error << untouched << std::endl;
            return ExitUsage;
        }
        job->applyTo(r);
    }
    std::string& fileSha256 = l->fileSha256;
    if (r.files.empty()) {
        l->file = false; // blank-check without an image: the blank chip's bytes
        l->image.fill(0x00);
    } else if (std::string error; !loadForChip(r, l->image, error, &fileSha256)) {
        out << ImageDocument::loadingLine(r.files[0]) << std::endl;
        if (job && error.rfind("kestro-cli: ", 0) == 0)
            error.erase(0, 12);
        err << (job ? "kestro-cli: задание " + r.job + ": " : "") << error << std::endl;
        return ExitUsage;
    }
    if (job) {
        if (const std::string now = slotSha256(l->image, r.slot); now != job->sha256) {
            if (!r.quiet)
                printChecksums(err, l->image, r.slot, r.files[0], fileSha256);
            err << "kestro-cli: задание " << r.job << ": образ изменился после создания задания: файл " << r.files[0]
                << ", SHA-256 банка " << r.slot + 1 << " " << now << ", в задании " << job->sha256 << untouched
                << std::endl;
            return ExitUsage;
        }
    }
    if (!r.serial.empty() && pass != Pass::BlankCheck) {
        std::string error;
        SerialSettings settings;
        if (!SerialSettings::parse(r.serial, settings, error) || !settings.placeBlank(l->image, r.slot, error)) {
            err << "kestro-cli: " << error << untouched << std::endl;
            return ExitUsage;
        }
        if (pass == Pass::Program && !job && r.files[0] == "-") {
            err << "kestro-cli: серийный номер для образа со стандартного ввода: следующий номер негде хранить, "
                   "укажите задание (job create)"
                << untouched << std::endl;
            return ExitUsage;
        }
        l->serial = settings;
        if (pass == Pass::Program && floor)
            l->source = floor->serials();
        else if (pass == Pass::Program)
            l->counter.emplace((job ? r.job : r.files[0]) + ".serial");
    }
    CliOptions options = opt;
    if (floor)
        options.recordSink = floor->sink();
    int status = ExitOk;
    if (r.all) { // the gang: the same image, every programmer, each chip its own serial number
        status = runGang(
            r, [&](const Request&) { return std::make_unique<OnLoadedImage>(*l, pass, err); }, out, err, options);
    } else {
        OnLoadedImage operation(*l, pass, err);
        status = runOnChip(r, operation, out, err, options);
    }
    return floor ? concludeFloorRun(*floor, status, err) : status;
}

} // namespace

int runVerify(const Request& r, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    return onLoadedImage(r, Pass::Verify, out, err, opt);
}

int runProgram(const Request& r, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    return onLoadedImage(r, Pass::Program, out, err, opt);
}

int runBlankCheck(const Request& r, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    return onLoadedImage(r, Pass::BlankCheck, out, err, opt);
}

} // namespace kestro
