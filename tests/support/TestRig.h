// Test doubles: a drive catalogue of in-memory disks and emulated programmers, and a host that
// records the log with its colours.
#pragma once
#include "core/Host.h"
#include "core/LineAssembler.h"
#include "link/DriveCatalog.h"
#include "sim/DeviceModel.h"
#include "sim/SimDisk.h"

#include <array>
#include <cstring>
#include <functional>
#include <ostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kestro::test {

// An ordinary disk: answers every read with its own bytes (no signature); what is written to it
// is lost.
class PlainDisk : public RawDisk {
public:
    explicit PlainDisk(Access access = Access::ReadWrite) : access_(access) {}
    std::array<uint8_t, 4096> bytes{};
    int readSector(int64_t off, uint8_t* buf) override
    {
        std::memcpy(buf, bytes.data() + off % 3584, 512);
        return 512;
    }
    int writeSector(int64_t, const uint8_t*) override { return access_ == Access::Read ? -1 : 512; }

private:
    Access access_;
};

class TestCatalog : public DriveCatalog {
public:
    std::map<int, std::shared_ptr<sim::DeviceModel>> programmers;
    std::map<int, bool> plainDisks;
    std::vector<int> opened;          // every drive discovery looked at, in order
    std::vector<int> openedForWriting; // every open for reading and writing, in order

    std::shared_ptr<sim::DeviceModel> addProgrammer(int n)
    {
        auto m = std::make_shared<sim::DeviceModel>();
        programmers[n] = m;
        return m;
    }
    std::unique_ptr<RawDisk> open(int n, Access access) override
    {
        (access == Access::Read ? opened : openedForWriting).push_back(n);
        if (auto it = programmers.find(n); it != programmers.end())
            return sim::openSimDisk(it->second, access);
        if (plainDisks.count(n))
            return std::make_unique<PlainDisk>(access);
        return nullptr;
    }
};

struct LogLine {
    std::string text;
    char kind; // 'w' window text, 'r' red, 'p' plain
    bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& l, std::ostream* os) { *os << "{" << l.text << ", " << l.kind << "}"; }

class RecordingHost : public Host {
public:
    std::vector<LogLine> log;
    std::vector<std::pair<uint8_t, uint8_t>> rendered;
    int events = 0, steps = 0, finishes = 0;
    bool guardEnabled = true;
    int slot = 0, voltage = 0;
    bool internal = false;
    std::function<void()> onEvents; // runs inside processEvents (a Stop click, a notice...)

    void printTxt(const std::string& t, LogColor c) override
    {
        log.push_back({t, c == LogColor::Red ? 'r' : 'w'});
        processEvents();
    }
    void plainLine(const std::string& t) override { log.push_back({t, 'p'}); }
    void colorByte(uint8_t a, uint8_t b) override
    {
        log.back().text += bitString(a);
        rendered.emplace_back(a, b);
    }
    void processEvents() override
    {
        ++events;
        if (onEvents)
            onEvents();
    }
    void progressStart(int) override {}
    void progressStep() override { ++steps; }
    void progressFinish() override { ++finishes; }
    void setGuardedEnabled(bool e) override { guardEnabled = e; }
    void editorRefresh() override {}
    void editorCapture() override {}
    int slotIndex() override { return slot; }
    int voltageIndex() override { return voltage; }
    bool internalCommand() override { return internal; }

    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (auto& l : log)
            out.push_back(l.text);
        return out;
    }
};

} // namespace kestro::test
