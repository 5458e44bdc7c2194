// The journal's record of one operation: what the click found (the slot, the settings, the
// serial number), what the pass used and changed, and the line written when it ends, or held
// until the front end knows where a read image went.
#include "ops/Session.h"

#include <algorithm>
#include <vector>

namespace kestro {

void Session::recordStart(Operation operation)
{
    record_ = OperationRecord{};
    record_.operation = operation;
    record_.slotIndex = host.slotIndex();
    record_.voltageIndex = host.voltageIndex();
    slotTaken_ = false;
    slotChanged_ = false;
    pagesRead_ = 0;
    pageCommands_ = 0;
    record_.serial = operation == Operation::Program ? serial : std::string();
}

void Session::takeSlot()
{
    const auto slot = image->Buffer.begin() + Image::slotBase(record_.slotIndex);
    std::copy(slot, slot + BlkSize, clickSlot_.begin());
    std::copy(slot, slot + BlkSize, usedSlot_.begin());
    slotTaken_ = true;
}

void Session::imageFromFile(const std::string& name)
{
    fileName_ = name;
    if (!fileImage_)
        fileImage_ = std::make_unique<ImageBytes>();
    *fileImage_ = image->Buffer;
}

void Session::record(int64_t durationMs)
{
    if (!journal)
        return;
    record_.durationMs = durationMs;
    record_.outcome = lastOutcome;
    record_.device = deviceName_;
    switch (record_.operation) {
    case Operation::Read:
        // The pages as they came from the chip; where they went, the front end knows.
        record_.sha256 = sha256Hex(usedSlot_.data(), pagesRead_ * PageSize);
        break;
    case Operation::Verify:
    case Operation::Program:
    case Operation::DryRun:
    case Operation::BlankCheck: {
        if (!slotTaken_)
            takeSlot(); // the supply was refused: no pass; the slot as it was
        const auto slot = image->Buffer.begin() + Image::slotBase(record_.slotIndex);
        if (record_.operation == Operation::Program && !record_.serial.empty() && serialLength) {
            std::vector<uint8_t> image(usedSlot_);
            std::fill_n(image.begin() + std::min(serialAt, BlkSize), std::min(serialLength, BlkSize - std::min(serialAt, BlkSize)), 0x00);
            record_.sha256 = sha256Hex(image.data(), BlkSize);
        } else {
            record_.sha256 = sha256Hex(usedSlot_.data(), BlkSize);
        }
        // A number that reached no chip (no page command went out) is given back for the next
        // chip: it names none here.
        if (pageCommands_ == 0)
            record_.serial.clear();
        record_.imageChanged = slotChanged_ || !std::equal(clickSlot_.begin(), clickSlot_.end(), slot);
        record_.file = fileName_;
        record_.edited = fileImage_ && !std::equal(usedSlot_.begin(), usedSlot_.end(),
                                                   fileImage_->begin() + Image::slotBase(record_.slotIndex));
        break;
    }
    }
    const JournalEntry e = journalEntry(record_, journalProgram);
    if (holdRecord)
        held_ = e;
    else
        write(e);
}

void Session::releaseRecord(const std::string& savedTo)
{
    if (!held_)
        return;
    held_->file = savedTo;
    write(*held_);
    held_.reset();
}

void Session::write(const JournalEntry& e)
{
    std::string error;
    const bool written = !journal || journal->append(e, error);
    if (recordSink)
        recordSink->recorded(e, written);
    if (written)
        return;
    journalError_ = error;
    if (!journalWarned_) {
        journalWarned_ = true;
        host.printTxt("Журнал операций не записан: " + error, LogColor::Red);
    }
}

} // namespace kestro
