/*
 * Runs one chip operation on every programmer found, all at the same time, and sums the results up
 * in a single table. findProgrammers probes the drives through a Mailbox. runGang checks the
 * journal once, starts one thread per device and gives each thread its own request copy, its own
 * catalog and SiteOutput buffers. Those buffers emit only whole lines, each with the site's
 * prefix, under a mutex that all sites share. Each worker fills its GangSite. After every thread
 * has joined, gangResult and gangTable turn the sites into rows, and the highest site status
 * becomes the exit status.
 */
#include "cli/Gang.h"

#include "cli/JournalTable.h"
#include "cli/StopSignals.h"
#include "link/Mailbox.h"
#include "sim/SimDisk.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ostream>
#include <thread>

namespace kestro {

// A final line without its newline is written out with one added, so a site's last message
// survives its streams going out of scope.
SiteOutput::~SiteOutput()
{
    if (!line_.empty())
        put('\n');
}

// Characters build up in line_; only a newline takes the shared lock, writes prefix and line in
// one piece and flushes. failed_ sticks once the target stream fails, and from then on every put
// reports failure.
bool SiteOutput::put(char c)
{
    line_ += c;
    if (c != '\n')
        return !failed_;
    {
        const std::lock_guard<std::mutex> hold(lock_);
        to_ << prefix_ << line_ << std::flush;
        failed_ = failed_ || !to_;
    }
    line_.clear();
    return !failed_;
}

// EOF alone (a flush request) is answered with a non-EOF value, meaning success; any other
// character goes through put, and EOF is returned when the target has failed, which makes the
// ostream set badbit.
SiteOutput::int_type SiteOutput::overflow(int_type c)
{
    if (traits_type::eq_int_type(c, traits_type::eof()))
        return traits_type::not_eof(c);
    return put(traits_type::to_char_type(c)) ? c : traits_type::eof();
}

// Returns how many characters went through before the first failing put, so the ostream learns how
// far the write got.
std::streamsize SiteOutput::xsputn(const char* s, std::streamsize n)
{
    for (std::streamsize i = 0; i < n; ++i)
        if (!put(s[i]))
            return i;
    return n;
}

// Drive numbers 1 to 7 are probed through one Mailbox; a drive counts when look does not answer -1
// and its configuration byte has no UnsupportedConfig bit. Names come out in drive-number order,
// which becomes the site numbering.
std::vector<std::string> findProgrammers(DriveCatalog& catalog)
{
    std::vector<std::string> found;
    Mailbox link(catalog);
    for (int n = 1; n <= 7; ++n)
        if (link.look(n) != -1 && (link.configByte() & UnsupportedConfig) == 0)
            found.push_back(catalog.name(n));
    return found;
}

// Checks run in a fixed order: success, any status of 128 or more (a signal's stop), the named
// statuses, then the run's outcome and its counts in the order blocked, not written, program
// differences. For example, status 1 with blocked 2 and notWritten 5 reads "заблокировано".
std::string gangResult(const GangSite& site)
{
    if (site.status == ExitOk)
        return "выполнено";
    if (site.status >= 128)
        return "прервано";
    switch (site.status) {
    case ExitJournal: return "не записано в журнал";
    case ExitUsage: return "отказ";
    // ExitNoProgrammer covers three cases: a site never started, a site halted for another's
    // failed start, or its own run, where an empty report device means the programmer was not
    // found.
    case ExitNoProgrammer:
        if (site.notStarted)
            return "не запущено";
        if (site.halted)
            return "прервано";
        return site.report.device.empty() ? "программатор не найден" : "ошибка обмена";
    default: break;
    }
    const OperationRecord& r = site.report.record;
    if (site.report.outcome == Outcome::Stopped)
        return "прервано";
    if (site.report.outcome == Outcome::NotBlank)
        return "не чистая";
    if (r.blocked > 0)
        return "заблокировано";
    if (r.notWritten > 0)
        return "не записано";
    if (r.differences > 0 && r.operation == Operation::Program)
        return "ошибка записи";
    return "ошибка";
}

std::string gangTable(const std::vector<GangSite>& sites)
{
    using Row = std::vector<std::string>;
    std::vector<Row> rows{{"МЕСТО", "УСТРОЙСТВО", "СЕРИЙНЫЙ НОМЕР", "РЕЗУЛЬТАТ", "ВРЕМЯ"}};
    for (const GangSite& s : sites) {
        char time[32];
        // Seconds with one decimal, e.g. 12.34 becomes "12.3 с".
        std::snprintf(time, sizeof time, "%.1f с", s.seconds);
        rows.push_back({std::to_string(s.number), displayText(s.device), s.serial.empty() ? "-" : displayText(s.serial),
                        gangResult(s), time});
    }
    // rows starts with the header, so the table has at least one row even with no sites.
    return alignedTable(rows, {0, rows[0].size() - 1}, true); // numbers to the right
}

int runGang(const Request& r, const SiteOperation& makeOperation, std::ostream& out, std::ostream& err,
            const CliOptions& opt)
{
    // The journal is opened and checked once, before any programmer is touched; every site then
    // writes through this one Journal object.
    const Journal journal(requestedJournal(r));
    if (!journalReady(r, journal, err))
        return ExitJournal;

    std::vector<std::string> devices;
    {
        std::unique_ptr<SystemCatalog> owned;
        devices = findProgrammers(requestedDrives(r, opt, owned));
    } // every disk closed again before the sites take theirs
    if (devices.empty()) {
        err << "kestro-cli: программатор не найден." << std::endl;
        return ExitNoProgrammer;
    }

    StopSignals stopSignals; // one for all the sites: a stop reaches every one
    std::atomic<bool> stopSites{false}; // a site could not be started: the others stop
    CliOptions siteOpt = opt;
    siteOpt.catalog = nullptr;  // each site its own disk
    siteOpt.progress = nullptr; // no progress line: the sites' lines would break it
    siteOpt.stop = &stopSites;
    std::mutex outLock, errLock;
    // sites gets its size before any thread starts and is never resized, so the references the
    // workers hold into it stay valid.
    std::vector<GangSite> sites(devices.size());
    for (size_t i = 0; i < devices.size(); ++i) {
        sites[i].number = int(i) + 1;
        sites[i].device = devices[i];
    }
    std::vector<std::thread> workers;
    workers.reserve(devices.size());
    // Each worker has its own request copy with all cleared and device set to its site, plus a
    // catalog over that one device with sim drives attached. An exception from making or running
    // the operation is printed with the site's prefix and becomes ExitNoProgrammer.
    auto work = [&](GangSite& site) {
        const std::string prefix = "[" + std::to_string(site.number) + "] ";
        SiteOutput outBuf(out, outLock, prefix), errBuf(err, errLock, prefix);
        std::ostream siteOut(&outBuf), siteErr(&errBuf);
        Request own = r;
        own.all = false;
        own.device = site.device;
        SystemCatalog catalog(std::vector<std::string>{site.device});
        sim::attachSimDrives(catalog);
        const auto started = std::chrono::steady_clock::now();
        try {
            const std::unique_ptr<ChipOperation> operation = makeOperation(own);
            site.status = runOnCatalog(own, *operation, catalog, journal, siteOut, siteErr, siteOpt, &site.report);
            site.serial = operation->serial();
        } catch (const std::exception& e) {
            siteErr << "kestro-cli: " << e.what() << std::endl;
            site.status = ExitNoProgrammer;
        }
        // halted marks a site that ended with ExitNoProgrammer while stopSites was set, and whose
        // run either stopped or never reached an outcome.
        site.halted = stopSites && site.status == ExitNoProgrammer &&
                      (site.report.outcome == Outcome::Stopped || site.report.outcome == Outcome::None);
        site.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    };
    for (size_t i = 0; i < sites.size(); ++i) {
        // startingSite, when set, is called before each thread is made; a std::exception it throws
        // is handled like a thread that could not be made.
        try {
            if (opt.startingSite)
                opt.startingSite(sites[i].number);
            workers.emplace_back(work, std::ref(sites[i]));
        } catch (const std::exception& e) { // std::system_error: no thread to be had
            stopSites = true; // the sites started stop at their next page, each switching its supply off
            // Every site from the failing one onward is marked not started. The message is written
            // under errLock because the sites already started may still be printing.
            for (size_t j = i; j < sites.size(); ++j) {
                sites[j].notStarted = true;
                sites[j].status = ExitNoProgrammer;
            }
            const std::lock_guard<std::mutex> hold(errLock);
            err << "[" << sites[i].number << "] kestro-cli: место " << sites[i].number << " ("
                << displayText(sites[i].device) << ") не запущено: поток не создан (" << e.what() << ")"
                << (i > 0 ? "; запущенные места остановлены" : "") << "." << std::endl;
            break;
        }
    }
    // Every worker is joined before the table is built, so each GangSite is final when it is read.
    for (std::thread& w : workers)
        w.join();

    out << gangTable(sites) << std::flush;
    // The exit status is the largest site status; for example, sites ending 0, 1 and 130 give 130.
    int status = ExitOk;
    for (const GangSite& s : sites)
        status = std::max(status, s.status);
    return status;
}

} // namespace kestro
