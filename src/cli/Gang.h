// program --all: every programmer found, programmed at once, one worker thread a programmer, each
// with its own session on its own disk; the log lines of each site whole and prefixed, and one
// table at the end.
#pragma once
#include "cli/ChipRun.h"

#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <streambuf>
#include <string>
#include <vector>

namespace kestro {

// One site's output: whole lines only, each prefixed with the site and written under the lock
// that all sites share, so that no two sites' lines mix. A line left without its break is
// finished when the stream goes.
class SiteOutput final : public std::streambuf {
public:
    SiteOutput(std::ostream& to, std::mutex& lock, std::string prefix)
        : to_(to), lock_(lock), prefix_(std::move(prefix))
    {
    }
    ~SiteOutput() override;

protected:
    int_type overflow(int_type c) override;
    std::streamsize xsputn(const char* s, std::streamsize n) override;

private:
    bool put(char c);
    std::ostream& to_;
    std::mutex& lock_;
    std::string prefix_, line_;
    bool failed_ = false;
};

// A site of the gang and how its run ended.
struct GangSite {
    int number = 0;          // 1.. in the order of discovery
    std::string device;      // the disk the site's programmer is on
    std::string serial;      // the serial number written into its chip ("" none)
    int status = 0;          // the run's exit status
    ChipRunReport report;
    double seconds = 0;      // from the site's start to its supply-off
    bool notStarted = false; // its worker could not be started (or an earlier site's could not)
    bool halted = false;     // stopped because a site could not be started
};

// The drives of `catalog` whose mailbox answers with a supported configuration, looked at
// read-only: their names, which open them again as --device does.
std::vector<std::string> findProgrammers(DriveCatalog& catalog);

// The result column: "выполнено", "заблокировано", "не записано", "ошибка записи", "прервано", ...
std::string gangResult(const GangSite& site);
// The table: site, device, serial, result, time; aligned by characters.
std::string gangTable(const std::vector<GangSite>& sites);

// The operation each site runs, made for that site's request (its --device set).
using SiteOperation = std::function<std::unique_ptr<ChipOperation>(const Request&)>;

// The gang: the journal checked once (--require-journal), every programmer found, one worker
// each, Stop and signals reaching all of them (each switches its supply off), the table on `out`.
// A worker that cannot be started (no thread to be had) fails its site and those after it, and
// stops the sites already started, as Stop would. Exit status: 0 when every site's run ended with
// 0, otherwise the highest of the sites' statuses (a stop's 128 + N above all; ExitNoProgrammer
// for sites not started or stopped for them); ExitNoProgrammer when none was found.
int runGang(const Request&, const SiteOperation&, std::ostream& out, std::ostream& err, const CliOptions&);

} // namespace kestro
