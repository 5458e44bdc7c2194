// The engine of one run: the image, the programmer link, the operation guard with its stop flag,
// discovery, and the chip operations (read, verify, programming cycle). A front end (the window,
// the command-line tool, a test) owns one Session and serves it through Host.
#pragma once
#include "core/Host.h"
#include "image/Image.h"
#include "link/Programmer.h"
#include "link/RawDisk.h"
#include "ops/Journal.h"
#include "ops/OperationRecord.h"
#include "ops/RecordSink.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestro {

class Session {
    std::unique_ptr<Programmer> programmer_; // before `link`, which refers to it

public:
    Session(Host& host, DriveCatalog& catalog); // the sector mailbox on the catalogue's drives
    Session(Host& host, std::unique_ptr<Programmer> programmer);

    Host& host;
    Programmer& link;
    std::unique_ptr<Image> image = std::make_unique<Image>();

    bool StopFlag = false;
    int Device = 0;        // drive of the programmer, -1 none, 0 before the first discovery
    bool refused = false;  // started on a platform that is not supported

    // Start-up after the platform check: command sector, counter, the image filled with the
    // fill selector's byte, the banner, discovery, the stop flag set.
    void startUp(int fillIndex);
    // Refused platform: the red line; the caller shows its box, then calls refuseDone().
    void refuseLog();
    void refuseDone();

    // Fill selector: the whole image, then an editor refresh.
    void fill(int fillIndex);

    // Operation guard.
    void ButtDiz();
    void ButtEn();
    void stopClick(); // the Stop button
    // From an operation's click until its supply-off has gone out. Meanwhile no other operation
    // starts (its click does nothing), device notices wait, and a Stop is honoured.
    bool operationRunning() const { return running_; }

    // Discovery and device notices.
    int Detect();
    enum class Notice { Arrival, Removal };
    void deviceNotice(Notice n);

    void PrintErr(int e);

    // The chip operations. Each returns when it has ended (supply off, controls enabled). One
    // asked for while another is running does nothing.
    void ReadCmd();
    void VerifyCmd();
    void ProgramCmd();
    int ReadVerify(bool verify, bool wrPrepare, bool show);
    void Progr0();

    // What a chip holds against the slot, as one first pass of programming found it: blank (every
    // byte 0x00), equal to the slot, partly programmed (bits still to set, none in the way), or
    // blocked (a 1 in the chip where the slot has a 0). The dry run, the blank check and
    // programming with `blankOnly` all judge a chip by this one rule.
    enum class ChipState { Blank, Equal, Partly, Blocked };
    struct ChipSurvey {
        bool whole = false;         // the pass went over all 384 pages
        int pendingBytes = 0;       // bytes with bits still to set
        int blockedBytes = 0;       // bytes where the chip holds a 1 against the image's 0
        uint32_t nonBlankBytes = 0; // chip bytes that are not 0x00, in the pages gone over
        int64_t firstNonBlank = -1; // the image address of the first of them (-1: none)
        ChipState state() const;
    };

    // What programming would do, found by the programming cycle's first pass alone: the supply on,
    // that pass with the map prepared (its blocked-byte lines and their limit), no programming
    // command, the supply off. `survey` (the blank check): the pass logs no byte and goes over the
    // whole chip whatever it finds, so that the counts are whole.
    struct DryRun {
        bool ran = false;       // the pass ended on its own: whole chip, or the blocked limit reached
        int pendingBytes = 0;   // bytes with bits still to set
        int pendingPages = 0;   // pages with such a byte
        int blockedBytes = 0;   // bytes where the chip holds a 1 against the image's 0 (at most 16)
        bool chipBlank = false; // every byte of the chip reads 0x00
        ChipSurvey survey;      // the chip as the pass found it
    };
    DryRun ProgramDryRun(bool survey = false);

    // Programming only of a blank chip (kestro-cli's --blank-only): after the first pass, before
    // any page command, a chip that is not blank is refused (Outcome::NotBlank), saying distinctly
    // when it already equals the slot.
    bool blankOnly = false;
    // The serial number the front end wrote into the slot, for the journal (empty: none).
    std::string serial;
    // Where each chip carries its own serial number (offset and length in the chip; length 0:
    // none). Verify does not compare these bytes and keeps what the chip holds there
    // (`serialOnChip`); the journal's digest of a programming is that of the slot with them
    // blank, the image's own, the same for every chip (the number itself is in `serial`).
    uint32_t serialAt = 0, serialLength = 0;
    const std::vector<uint8_t>& serialOnChip() const { return skipped_; }
    // Page commands sent by the last chip operation: 0 means the chip was never written to.
    uint32_t pageCommands() const { return pageCommands_; }

    // Closing the window (or the command line ending): the supply off at once, result not
    // examined. An operation still running is stopped as by the Stop button, so that it sends
    // nothing more to a chip whose supply is off.
    void closeDown();

    // Where every chip operation is recorded (none when null), and as which program. A journal
    // that cannot be written costs one red log line.
    const Journal* journal = nullptr;
    std::string journalProgram = "kestro";
    // Told of every entry after the journal (none when null).
    RecordSink* recordSink = nullptr;
    // Why the last entry that could not be written was not (empty: every entry was written).
    const std::string& journalError() const { return journalError_; }

    // The image file whose bytes the image now holds: called after a load that went well and
    // after a save ("-": standard input or output). The journal names that file with every
    // verify and programming, and marks one whose slot bytes are no longer the file's as edited.
    void imageFromFile(const std::string& name);
    const std::string& imageFile() const { return fileName_; }

    // A front end that saves what a read brought (the command line) holds the read's entry until
    // it knows where the pages went; releaseRecord names that file (empty: none) and writes it.
    bool holdRecord = false;
    void releaseRecord(const std::string& savedTo);

    // The programmer's disk as the last discovery found it (empty: none).
    const std::string& deviceName() const { return deviceName_; }

    // Outcome of the last chip operation, for front ends that report it (exit codes).
    using Outcome = kestro::Outcome;
    Outcome lastOutcome = Outcome::None;
    // The facts of the last chip operation (its blocked and unwritten bytes, ...).
    const OperationRecord& lastRecord() const { return record_; }

    static std::string hex5(uint32_t address);
    static const char* bannerLine();

private:
    class OperationScope;
    bool powerOn(int level);
    void beginOperation();
    void runPendingNotices();
    void recordStart(Operation operation); // at the click: what the record needs from it
    void record(int64_t durationMs);       // the finished operation into the journal
    void write(const JournalEntry& e);
    void takeSlot();          // the slot's bytes at the click, as the passes start from them

    ChipSurvey lastSurvey(int passResult) const; // the chip as the last pass found it
    bool refuseNotBlank(int passResult);          // blankOnly: false when the chip is blank

    uint32_t passPages_ = 0;      // pages the last pass went over
    uint32_t passNonBlank_ = 0;   // chip bytes other than 0x00 in them
    int64_t passFirstNonBlank_ = -1;
    bool surveyPass_ = false;     // the pass goes over the whole chip, whatever it finds
    uint32_t pageCommands_ = 0;
    std::vector<uint8_t> skipped_;
    OperationRecord record_;      // the running operation's facts
    std::vector<uint8_t> clickSlot_; // the slot at the operation's click
    std::vector<uint8_t> usedSlot_;  // each byte as a pass last compared it; a read: the pages read
    uint32_t pagesRead_ = 0;
    bool slotTaken_ = false;
    bool slotChanged_ = false;       // a pass compared a byte that was not the click's
    std::string fileName_;           // the file the image holds (imageFromFile)
    std::unique_ptr<ImageBytes> fileImage_; // the image as that file left it
    std::string deviceName_;
    std::optional<JournalEntry> held_;
    bool journalWarned_ = false;
    std::string journalError_;
    bool running_ = false;
    bool operationStarted_ = false; // the running operation got its supply and called ButtDiz
    bool guardEnabled_ = true; // the guarded controls as ButtDiz/ButtEn last left them
    bool detecting_ = false;
    unsigned pendingNotices_ = 0;
};

} // namespace kestro
