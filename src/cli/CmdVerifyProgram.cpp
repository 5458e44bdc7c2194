// verify and program: the file loaded and checked before the programmer is touched, then the
// chip compared with, or programmed from, its slot; program --dry-run: the first pass only;
// program --all: every programmer found at once.
#include "cli/ChipRun.h"
#include "cli/Gang.h"
#include "cli/JournalTable.h"
#include "cli/Inputs.h"

#include "image/ImageDocument.h"

#include <memory>
#include <ostream>

namespace kestro {

namespace {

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
    say(std::string("Микросхема: ") + (d.chipBlank ? "чистая"
                                       : d.pendingBytes == 0 && d.blockedBytes == 0 ? "совпадает с образом"
                                                                                     : "частично запрограммирована"));
}

// The loaded image goes into the session's after the start-up, as a Load in the window would.
class OnLoadedImage final : public ChipOperation {
public:
    using Pass = void (*)(const Request&, Session&, Host&);
    OnLoadedImage(const Request& r, const ImageBytes& loaded, Pass pass) : r_(r), loaded_(loaded), pass_(pass) {}

    int act(Session& session, CliHost& host) override
    {
        host.printTxt(ImageDocument::loadingLine(r_.files[0]), LogColor::WindowText);
        session.image->Buffer = loaded_;
        session.imageFromFile(journalFileName(r_.files[0]));
        pass_(r_, session, host);
        return exitStatus(session.lastOutcome, host);
    }

private:
    const Request& r_;
    const ImageBytes& loaded_;
    Pass pass_;
};

// The file is read before the programmer is touched: an image that was not read whole, or that
// cannot be what the operator means, is neither programmed nor verified against.
int onLoadedImage(const Request& r, OnLoadedImage::Pass pass, std::ostream& out, std::ostream& err,
                  const CliOptions& opt)
{
    const auto loaded = std::make_unique<ImageBytes>();
    std::string error;
    if (!loadForChip(r, *loaded, error)) {
        out << ImageDocument::loadingLine(r.files[0]) << std::endl;
        err << error << std::endl;
        return ExitUsage;
    }
    if (r.all) // the gang: the same image, every programmer
        return runGang(
            r, [&](const Request& site) { return std::make_unique<OnLoadedImage>(site, *loaded, pass); }, out, err,
            opt);
    OnLoadedImage operation(r, *loaded, pass);
    return runOnChip(r, operation, out, err, opt);
}

} // namespace

int runVerify(const Request& r, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    return onLoadedImage(r, [](const Request&, Session& session, Host&) { session.VerifyCmd(); }, out, err, opt);
}

int runProgram(const Request& r, std::ostream& out, std::ostream& err, const CliOptions& opt)
{
    return onLoadedImage(
        r,
        [](const Request& req, Session& session, Host& host) {
            if (req.dryRun)
                preview(session, host);
            else
                session.ProgramCmd();
        },
        out, err, opt);
}

} // namespace kestro
