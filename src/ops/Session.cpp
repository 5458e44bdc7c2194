#include "ops/Session.h"
#include "link/Mailbox.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <exception>

namespace kestro {

namespace {
constexpr unsigned NoticeBit(Session::Notice n) { return n == Session::Notice::Arrival ? 1u : 2u; }
constexpr int BlockedUnit = 0x100000;
constexpr int PendingMask = 0xFFFFF;
constexpr int BlockedLimit = 16 * BlockedUnit;
constexpr int MaxPasses = 30;
} // namespace

Session::Session(Host& h, DriveCatalog& catalog) : Session(h, std::make_unique<Mailbox>(catalog)) {}

Session::Session(Host& h, std::unique_ptr<Programmer> programmer)
    : programmer_(std::move(programmer)), host(h), link(*programmer_), clickSlot_(BlkSize), usedSlot_(BlkSize)
{
}

// One chip operation from its click to its supply-off. The guarded controls are disabled before
// anything lets events through, so a click queued meanwhile lands on a disabled button; one that
// gets through anyway (a front end without buttons, a handler called directly) finds the scope
// taken and starts nothing. The stop flag is cleared here, not by ButtDiz, so that a Stop made
// while the supply answer is awaited is kept. Every way out of the operation, a thrown error
// included, ends with the controls back and the supply off.
class Session::OperationScope {
public:
    OperationScope(Session& s, Operation operation) : s_(s), entered_(!s.running_ && !s.detecting_)
    {
        if (!entered_)
            return;
        started_ = std::chrono::steady_clock::now();
        s_.running_ = true;
        s_.StopFlag = false;
        s_.lastOutcome = Outcome::None;
        s_.recordStart(operation);
        guardBefore_ = s_.guardEnabled_;
        s_.host.setGuardedEnabled(false);
    }
    ~OperationScope()
    {
        if (!entered_)
            return;
        if (!s_.operationStarted_)
            s_.host.setGuardedEnabled(guardBefore_); // the supply was refused: as they were
        else if (!s_.guardEnabled_)
            s_.ButtEn(); // left by an error before the closing steps
        s_.StopFlag = true;
        s_.link.Power(-1);
        s_.operationStarted_ = false;
        s_.running_ = false;
        const auto duration = std::chrono::steady_clock::now() - started_;
        if (std::uncaught_exceptions() == 0)
            s_.record(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count());
        if (std::uncaught_exceptions() == 0)
            s_.runPendingNotices();
    }
    explicit operator bool() const { return entered_; }

private:
    Session& s_;
    bool entered_;
    bool guardBefore_ = true;
    std::chrono::steady_clock::time_point started_;
};

const char* Session::bannerLine()
{
    return "Kestro V 4.0 - программатор Kelva-2, Tesarko, 2013";
}

std::string Session::hex5(uint32_t address)
{
    char buf[16];
    std::snprintf(buf, sizeof buf, "%05X", address);
    return buf;
}

void Session::startUp(int fillIndex)
{
    link.reset();
    fill(fillIndex);
    host.plainLine(bannerLine());
    Detect();
    StopFlag = true;
}

void Session::refuseLog()
{
    refused = true;
    host.printTxt("Программа работает только под Windows 2000 или XP!", LogColor::Red);
}

void Session::refuseDone()
{
    ButtDiz();
}

void Session::fill(int fillIndex)
{
    image->fill(Image::fillByte(fillIndex));
    host.editorRefresh();
}

void Session::ButtDiz()
{
    host.setGuardedEnabled(false);
    guardEnabled_ = false;
    // An operation cleared the flag at its click; a Stop made since then stands.
    if (!running_)
        StopFlag = false;
}

void Session::ButtEn()
{
    host.setGuardedEnabled(true);
    guardEnabled_ = true;
}

void Session::stopClick()
{
    if (StopFlag)
        return;
    StopFlag = true;
    // Only a running operation is interrupted; a discovery that found nothing, or a refused
    // start, leaves the flag clear without anything to stop.
    if (running_)
        host.printTxt("Операция прервана.", LogColor::WindowText);
}

void Session::closeDown()
{
    if (running_)
        stopClick();
    link.Power(-1);
}

int Session::Detect()
{
    detecting_ = true;
    int n = link.search();
    if (n != -1) {
        uint8_t cfg = link.configByte();
        if (cfg & UnsupportedConfig) {
            host.printTxt("Конфигурация программатора не поддерживается! " + std::to_string(cfg),
                          LogColor::Red);
            n = -1;
        }
    }
    if (n == -1) {
        host.printTxt("Программатор отключен.", LogColor::Red);
        ButtDiz();
    } else {
        host.printTxt("Программатор подключен.", LogColor::WindowText);
        ButtEn();
    }
    Device = n;
    // Named now: listing the disks again later could name another one.
    deviceName_ = n > 0 ? link.driveName(n) : std::string();
    detecting_ = false;
    runPendingNotices();
    return n;
}

void Session::deviceNotice(Notice n)
{
    if (refused)
        return;
    if (running_ || detecting_) {
        // Discovery reads the mailbox, which would eat a page of a running chip read, and it
        // would hand the guarded controls back in the middle of an operation: it waits.
        pendingNotices_ |= NoticeBit(n);
        return;
    }
    if ((n == Notice::Arrival && Device == -1) || (n == Notice::Removal && Device != -1))
        Detect();
}

void Session::runPendingNotices()
{
    unsigned p = pendingNotices_;
    pendingNotices_ = 0;
    if (p & NoticeBit(Notice::Removal))
        deviceNotice(Notice::Removal);
    if (p & NoticeBit(Notice::Arrival))
        deviceNotice(Notice::Arrival);
}

void Session::PrintErr(int e)
{
    auto lines = statusMessages(e);
    if (lines.empty()) {
        host.printTxt("Неожиданный ответ программатора: " + std::to_string(e), LogColor::Red);
        return;
    }
    for (const char* l : lines)
        host.printTxt(l, LogColor::Red);
}

bool Session::powerOn(int level)
{
    int st = link.Power(level);
    if (st == 1)
        return true;
    // The flag is set before the lines go out: a Stop let through by them has nothing to stop.
    StopFlag = true;
    lastOutcome = Outcome::LinkFailed;
    PrintErr(st);
    return false;
}

void Session::beginOperation()
{
    operationStarted_ = true;
    ButtDiz();
}

void Session::eventsAfterPage()
{
    host.processEvents();
    lastEvents_ = pace.now();
}

void Session::eventsAfterByte()
{
    if (!host.eventsCostly()) {
        host.processEvents();
        return;
    }
    const auto t = pace.now();
    if (t - lastEvents_ < pace.interval)
        return;
    host.processEvents();
    lastEvents_ = pace.now();
}

int Session::ReadVerify(bool verify, bool wrPrepare, bool show)
{
    host.progressStart(int(PageCount) - 1);
    passPages_ = 0;
    passNonBlank_ = 0;
    passFirstNonBlank_ = -1;
    if (StopFlag) {
        // Stopped before the pass began: the chip is not read at all.
        host.progressFinish();
        return 0;
    }
    const uint32_t addr = Image::slotBase(host.slotIndex());
    lastEvents_ = pace.now(); // the operation's first line let them through just before
    // A read command that did not go out starts no stream: the next response would be the
    // answer to the previous command, not page 0.
    const bool streaming = link.startChipRead();
    int result = 0;
    std::array<uint8_t, PageSize> page;
    for (uint32_t n = 0;;) {
        // A page counts only when a valid response carries this page's number: data of another
        // page, or of no page at all, is neither stored nor compared.
        const PageAnswer answer = streaming ? link.nextPage() : PageAnswer{};
        if (answer.status != -1 && answer.page == int(n)) {
            std::memcpy(page.data(), answer.data, PageSize);
            auto& buf = image->Buffer;
            for (uint32_t i = 0; i < PageSize; ++i)
                if (page[i] != 0 && passNonBlank_++ == 0)
                    passFirstNonBlank_ = addr + n * PageSize + i;
            if (verify) {
                for (uint32_t i = 0; i < PageSize; ++i) {
                    const uint32_t ia = addr + n * PageSize + i;
                    const uint32_t mi = n * PageSize + i;
                    const uint8_t a = buf[ia], b = page[i];
                    usedSlot_[mi] = a;
                    slotChanged_ = slotChanged_ || a != clickSlot_[mi];
                    if (mi - serialAt < serialLength && record_.operation == Operation::Verify) {
                        skipped_[mi - serialAt] = b;
                        image->WrBuffer[mi] = 0;
                        continue;
                    }
                    if (a == b) {
                        image->WrBuffer[mi] = 0;
                        continue;
                    }
                    if (wrPrepare) {
                        const uint8_t w = uint8_t(a & ~b);
                        const bool logged = show && !surveyPass_;
                        image->WrBuffer[mi] = w;
                        if (w)
                            result += 1;
                        if (b & ~a) {
                            result += BlockedUnit;
                            if (logged) {
                                host.plainLine("Запись невозможна по адресу: " + hex5(ia) + ":");
                                host.colorByte(a, b);
                            }
                        }
                    } else {
                        result += 1;
                        host.plainLine("Oшибка сравнения по адресу: " + hex5(ia) + ":");
                        host.colorByte(a, b);
                    }
                    eventsAfterByte();
                    if (StopFlag)
                        break;
                }
            } else {
                std::memcpy(buf.data() + addr + n * PageSize, page.data(), PageSize);
                std::memcpy(usedSlot_.data() + n * PageSize, page.data(), PageSize);
                pagesRead_ = n + 1;
                // The first page brings the whole image into the editor (dropping whatever it
                // held that the image does not); every later page changed only its own bytes.
                if (n == 0)
                    host.editorRefresh();
                else
                    host.editorRefreshRange(addr + n * PageSize, PageSize);
            }
        } else {
            host.printTxt("Oшибка чтения!", LogColor::Red);
            lastOutcome = Outcome::LinkFailed;
            stopClick();
        }
        ++n;
        host.progressStep();
        eventsAfterPage();
        passPages_ = n;
        if (StopFlag || n == PageCount || (result >= BlockedLimit && !surveyPass_))
            break;
    }
    host.progressFinish();
    return result;
}

void Session::ReadCmd()
{
    OperationScope op(*this, Operation::Read);
    if (!op || !powerOn(host.voltageIndex() + 1))
        return;
    host.printTxt("Чтение.", LogColor::WindowText);
    beginOperation();
    ReadVerify(false, false, true);
    ButtEn();
    if (!StopFlag) {
        host.printTxt("Операция выполнена.", LogColor::WindowText);
        lastOutcome = Outcome::Success;
    } else if (lastOutcome == Outcome::None) {
        lastOutcome = Outcome::Stopped;
    }
}

void Session::VerifyCmd()
{
    OperationScope op(*this, Operation::Verify);
    if (!op || !powerOn(host.voltageIndex() + 1))
        return;
    host.printTxt("Верификация.", LogColor::WindowText);
    skipped_.assign(serialLength, 0);
    host.editorCapture();
    takeSlot();
    beginOperation();
    host.focusLog();
    const int count = ReadVerify(true, false, true);
    record_.differences = count;
    if (count > 0)
        host.printTxt("Несовпадений: " + std::to_string(count), LogColor::Red);
    ButtEn();
    if (!StopFlag) {
        host.printTxt("Операция выполнена.", LogColor::WindowText);
        lastOutcome = count > 0 ? Outcome::Problem : Outcome::Success;
    } else if (lastOutcome == Outcome::None) {
        lastOutcome = Outcome::Stopped;
    }
}

void Session::Progr0()
{
    const auto& map = image->WrBuffer;
    uint32_t ad = 0;
    while (true) {
        while (ad < BlkSize && map[ad] == 0)
            ++ad;
        if (ad >= BlkSize)
            return;
        const bool internal = host.internalCommand();
        const int st = link.programPage(int(ad / PageSize), map.data() + (ad & 0xFFF00), internal);
        ++pageCommands_;
        if (st != (internal ? 1 : 3)) {
            PrintErr(st);
            StopFlag = true;
            lastOutcome = Outcome::LinkFailed;
            return;
        }
        ad = (ad | 0xFF) + 1;
        host.processEvents();
        if (ad >= BlkSize || StopFlag)
            return;
    }
}

void Session::ProgramCmd()
{
    OperationScope op(*this, Operation::Program);
    if (!op || !powerOn(1))
        return;
    host.printTxt("Программирование микросхемы.", LogColor::WindowText);
    beginOperation();
    host.focusLog();
    host.editorCapture();
    takeSlot();

    int r = ReadVerify(true, true, true);
    record_.blocked = r / BlockedUnit;
    if (blankOnly && !StopFlag && refuseNotBlank(r)) {
        lastOutcome = Outcome::NotBlank;
    } else if (r >= BlockedUnit) {
        lastOutcome = Outcome::Problem;
    } else {
        int passes = 0;
        bool closing = false;
        while ((r & PendingMask) != 0 && passes < MaxPasses && !StopFlag) {
            Progr0();
            if (StopFlag) {
                closing = true;
                break;
            }
            if (!powerOn(1)) {
                closing = true;
                break;
            }
            ++passes;
            r = ReadVerify(true, true, false);
            if (StopFlag) {
                closing = true;
                break;
            }
            if (r & PendingMask)
                host.printTxt("Не записано байт: " + std::to_string(r & PendingMask),
                              LogColor::WindowText);
        }
        if (closing || StopFlag) {
            // stopped, a page refused or the supply refused: straight to the closing steps
        } else if (r & PendingMask) {
            lastOutcome = Outcome::Problem; // 30 passes and still not all written
            record_.notWritten = r & PendingMask;
        } else if (powerOn(2)) {
            // Also after a 30th pass that left nothing pending: the chip still gets its final check.
            host.printTxt("Верификация при 3.6B", LogColor::WindowText);
            r = ReadVerify(true, false, true);
            if (r != 0) {
                record_.notWritten = r & PendingMask;
                host.printTxt("Ошибка записи " + std::to_string(r & PendingMask) + " байт.",
                              LogColor::Red);
                if (lastOutcome == Outcome::None)
                    lastOutcome = Outcome::Problem;
            }
            if (r == 0 && !StopFlag) {
                host.printTxt("Операция выполнена.", LogColor::WindowText);
                lastOutcome = Outcome::Success;
            }
        }
    }
    if (lastOutcome == Outcome::None)
        lastOutcome = Outcome::Stopped;
    ButtEn();
}

Session::ChipState Session::ChipSurvey::state() const
{
    if (blockedBytes > 0)
        return ChipState::Blocked;
    if (whole && nonBlankBytes == 0)
        return ChipState::Blank;
    if (whole && pendingBytes == 0)
        return ChipState::Equal;
    return ChipState::Partly;
}

Session::ChipSurvey Session::lastSurvey(int passResult) const
{
    ChipSurvey s;
    s.whole = passPages_ == PageCount;
    s.pendingBytes = passResult & PendingMask;
    s.blockedBytes = passResult / BlockedUnit;
    s.nonBlankBytes = passNonBlank_;
    s.firstNonBlank = passFirstNonBlank_;
    return s;
}

bool Session::refuseNotBlank(int passResult)
{
    const ChipSurvey s = lastSurvey(passResult);
    const ChipState state = s.state();
    if (state == ChipState::Blank)
        return false;
    if (state == ChipState::Equal) {
        host.printTxt("Микросхема уже запрограммирована этим образом", LogColor::Red);
        return true;
    }
    std::string line = "Микросхема не чистая: первый непустой байт по адресу " + hex5(uint32_t(s.firstNonBlank)) +
                       ", непустых байт: " + std::to_string(s.nonBlankBytes);
    if (!s.whole)
        line += " (проверено страниц: " + std::to_string(passPages_) + " из " + std::to_string(PageCount) + ")";
    host.printTxt(line, LogColor::Red);
    return true;
}

Session::DryRun Session::ProgramDryRun(bool survey)
{
    DryRun d;
    OperationScope op(*this, survey ? Operation::BlankCheck : Operation::DryRun);
    if (!op || !powerOn(1))
        return d;
    host.printTxt(survey ? "Проверка микросхемы: микросхема не изменяется."
                         : "Пробное программирование: микросхема не изменяется.",
                  LogColor::WindowText);
    beginOperation();
    host.focusLog();
    host.editorCapture();
    takeSlot();
    surveyPass_ = survey;
    const int r = ReadVerify(true, true, true);
    surveyPass_ = false;
    d.blockedBytes = record_.blocked = r / BlockedUnit;
    record_.differences = r & PendingMask;
    d.ran = !StopFlag;
    if (d.ran) {
        // After the blocked limit the pass ends early: the counts cover the pages it went over.
        d.pendingBytes = r & PendingMask;
        const auto& map = image->WrBuffer;
        for (uint32_t p = 0; p < passPages_; ++p)
            d.pendingPages += std::any_of(map.begin() + p * PageSize, map.begin() + (p + 1) * PageSize,
                                          [](uint8_t b) { return b != 0; });
        d.survey = lastSurvey(r);
        d.chipBlank = d.survey.state() == ChipState::Blank;
        if (survey)
            lastOutcome = d.chipBlank ? Outcome::Success : Outcome::NotBlank;
        else
            lastOutcome = d.blockedBytes ? Outcome::Problem : Outcome::Success;
    } else if (lastOutcome == Outcome::None) {
        lastOutcome = Outcome::Stopped;
    }
    ButtEn();
    return d;
}

} // namespace kestro
