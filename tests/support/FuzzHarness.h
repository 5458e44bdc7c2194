// The checks behind the fuzz targets (fuzz/*.cpp) and their regression test: each one feeds one
// input through the engine and returns an empty string, or a description of the property that the
// input broke. The fuzz targets abort on a non-empty answer; the test reports it.
//
//   checkHexLoad   the input is an Intel HEX file (*.hex) loaded over a patterned image. An outcome
//                  of Failed or ReadError leaves the image byte for byte as it was.
//   checkRawLoad   the input is a raw file (*.bin). Its bytes land at the start of the image, the
//                  rest of the image is unchanged. An input starting with "BIG:" is a file of the
//                  rest padded with zeros to MSize + 1 + its length (a file larger than the image).
//   checkResponses the input is a script: byte 0 chooses the operation and its settings, the rest
//                  is served as consecutive 512-byte response sectors (a shorter last piece is a
//                  short read, after the end every read fails). Discovery runs first, then the
//                  chosen operation. The image only ever takes the data of responses that were
//                  valid and carried the page number the read was waiting for.
//   checkSRecLoad  the input is a Motorola S-record file loaded over a patterned image. A Failed
//                  load has a message and leaves the image byte for byte as it was; OutOfBounds
//                  names the line where the data went beyond the image, Loaded none.
//
// The checks of what the command line reads (job files, journals, serial numbers and their
// counters) are in tests/support/FuzzHarnessCli.h.
#pragma once
#include "core/Host.h"
#include "image/ImageFiles.h"
#include "link/Mailbox.h"
#include "ops/Session.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>
#ifdef _WIN32
#include <algorithm>
#include <filesystem>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#endif

namespace kestro::fuzz {

// A recognisable image content: no two neighbouring pages alike, every byte value present.
inline const ImageBytes& patternImage()
{
    static const std::unique_ptr<ImageBytes> img = [] {
        auto p = std::make_unique<ImageBytes>();
        for (uint32_t i = 0; i < MSize; ++i)
            (*p)[i] = uint8_t(i * 131u + (i >> 8) * 7u + 0x5A);
        return p;
    }();
    return *img;
}

// One scratch file per process and name suffix, rewritten for every input, removed at exit.
class ScratchFile {
public:
    explicit ScratchFile(const char* suffix)
    {
#ifdef _WIN32
        // No mkstemps: a name of this process's own in the temporary folder.
        static int count = 0;
        path_ = (std::filesystem::temp_directory_path()
                 / ("kestro-fuzz-" + std::to_string(::_getpid()) + "-" + std::to_string(++count) + suffix))
                    .string();
        fd_ = ::_open(path_.c_str(), _O_RDWR | _O_CREAT | _O_TRUNC | _O_BINARY, _S_IREAD | _S_IWRITE);
#else
        const char* dir = std::getenv("TMPDIR");
        path_ = std::string(dir && *dir ? dir : "/tmp") + "/kestro-fuzz-XXXXXX" + suffix;
        fd_ = ::mkstemps(path_.data(), int(std::strlen(suffix)));
#endif
        if (fd_ < 0)
            path_.clear();
    }
    ~ScratchFile()
    {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(path_.c_str());
        }
    }
    ScratchFile(const ScratchFile&) = delete;
    ScratchFile& operator=(const ScratchFile&) = delete;

    // The file becomes data[0..size) followed by zeros up to length (when length > size).
    bool write(const uint8_t* data, size_t size, uint64_t length = 0)
    {
#ifdef _WIN32
        if (fd_ < 0 || ::_chsize_s(fd_, 0) != 0 || ::_lseeki64(fd_, 0, SEEK_SET) != 0)
            return false;
        size_t done = 0;
        while (done < size) {
            const int n = ::_write(fd_, data + done, unsigned(std::min<size_t>(size - done, 1u << 30)));
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return length <= size || ::_chsize_s(fd_, int64_t(length)) == 0;
#else
        if (fd_ < 0 || ::ftruncate(fd_, 0) != 0)
            return false;
        size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pwrite(fd_, data + done, size - done, off_t(done));
            if (n <= 0)
                return false;
            done += size_t(n);
        }
        return length <= size || ::ftruncate(fd_, off_t(length)) == 0;
#endif
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
    int fd_ = -1;
};

inline const char* kindName(LoadOutcome::Kind k)
{
    switch (k) {
    case LoadOutcome::Kind::Loaded: return "Loaded";
    case LoadOutcome::Kind::OutOfBounds: return "OutOfBounds";
    case LoadOutcome::Kind::ReadError: return "ReadError";
    case LoadOutcome::Kind::Failed: return "Failed";
    }
    return "?";
}

// The byte loops of the checks themselves stay out of the fuzzer's coverage and comparison
// tracing: they are not what is being explored, and traced they would cost more than the engine.
#if defined(__clang__) && defined(__has_attribute)
#if __has_attribute(no_sanitize_coverage)
#define KESTRO_FUZZ_UNTRACED __attribute__((no_sanitize_coverage))
#endif
#endif
#ifndef KESTRO_FUZZ_UNTRACED
#define KESTRO_FUZZ_UNTRACED
#endif

// The first address where a and b differ, or -1.
KESTRO_FUZZ_UNTRACED inline long firstDifference(const uint8_t* a, const uint8_t* b, size_t n)
{
    if (n == 0 || std::memcmp(a, b, n) == 0)
        return -1;
    for (size_t i = 0; i < n; ++i)
        if (a[i] != b[i])
            return long(i);
    return -1;
}

KESTRO_FUZZ_UNTRACED inline int countDifferences(const uint8_t* a, const uint8_t* b, size_t n)
{
    int count = 0;
    for (size_t i = 0; i < n; ++i)
        count += a[i] != b[i];
    return count;
}

// The first byte of data that has a bit mask lacks, or -1.
KESTRO_FUZZ_UNTRACED inline long firstBitOutside(const uint8_t* data, const uint8_t* mask, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (data[i] & ~mask[i])
            return long(i);
    return -1;
}

KESTRO_FUZZ_UNTRACED inline bool allZero(const uint8_t* p, size_t n)
{
    for (size_t i = 0; i < n; ++i)
        if (p[i])
            return false;
    return true;
}

inline std::string differs(const char* what, long at)
{
    return std::string(what) + " (first difference at image address " + std::to_string(at) + ")";
}

// ---- Intel HEX ----

inline std::string checkHexLoad(const uint8_t* data, size_t size)
{
    static ScratchFile file(".hex");
    static const auto image = std::make_unique<ImageBytes>();
    const ImageBytes& before = patternImage();
    if (!file.write(data, size))
        return "harness: cannot write the scratch file " + file.path();

    *image = before;
    const LoadOutcome out = loadImageFile(file.path(), *image);
    if (out.kind == LoadOutcome::Kind::Failed || out.kind == LoadOutcome::Kind::ReadError) {
        if (out.kind == LoadOutcome::Kind::Failed && out.message.empty())
            return "Failed without a message";
        if (long at = firstDifference(image->data(), before.data(), MSize); at >= 0)
            return differs(out.kind == LoadOutcome::Kind::Failed
                               ? "a failed HEX load changed the image"
                               : "a HEX load with a read error changed the image",
                           at);
    } else if (!out.message.empty()) {
        return std::string(kindName(out.kind)) + " with a message: " + out.message;
    }
    return {};
}

// ---- Motorola S-records ----

inline std::string checkSRecLoad(const uint8_t* data, size_t size)
{
    static const auto image = std::make_unique<ImageBytes>();
    const ImageBytes& before = patternImage();
    *image = before;
    const LoadOutcome out = loadImageData(std::string_view(reinterpret_cast<const char*>(data), size), *image,
                                          FileFormat::SRecord);
    switch (out.kind) {
    case LoadOutcome::Kind::Failed:
        if (out.message.empty())
            return "Failed without a message";
        if (long at = firstDifference(image->data(), before.data(), MSize); at >= 0)
            return differs("a failed S-record load changed the image", at);
        return {};
    case LoadOutcome::Kind::ReadError: return "S-record text in memory gave ReadError";
    case LoadOutcome::Kind::OutOfBounds:
        if (out.line < 1)
            return "OutOfBounds without the line where the data went beyond the image";
        break;
    case LoadOutcome::Kind::Loaded:
        if (out.line != 0)
            return "Loaded with a line " + std::to_string(out.line);
        break;
    }
    if (!out.message.empty())
        return std::string(kindName(out.kind)) + " with a message: " + out.message;
    return {};
}

// ---- Raw binary ----

inline std::string checkRawLoad(const uint8_t* data, size_t size)
{
    static ScratchFile file(".bin");
    static const auto image = std::make_unique<ImageBytes>();
    const ImageBytes& before = patternImage();

    // The file's content: its first `stored` bytes are data[skip..), the rest zeros up to length.
    size_t skip = 0;
    uint64_t length = size;
    if (size >= 4 && std::memcmp(data, "BIG:", 4) == 0) {
        skip = 4;
        length = uint64_t(MSize) + 1 + (size - 4);
    }
    const size_t stored = size - skip;
    if (!file.write(data + skip, stored, length))
        return "harness: cannot write the scratch file " + file.path();

    *image = before;
    const LoadOutcome out = loadImageFile(file.path(), *image);
    if (out.kind == LoadOutcome::Kind::Failed || out.kind == LoadOutcome::Kind::ReadError) {
        // The scratch file is always readable: this is a fault of its own, and it must not touch
        // the image either.
        if (long at = firstDifference(image->data(), before.data(), MSize); at >= 0)
            return differs("a raw load that failed changed the image", at);
        return std::string("a readable raw file gave ") + kindName(out.kind);
    }
    const auto expected = length > MSize ? LoadOutcome::Kind::OutOfBounds : LoadOutcome::Kind::Loaded;
    if (out.kind != expected)
        return std::string("a raw file of ") + std::to_string(length) + " bytes gave "
            + kindName(out.kind) + " instead of " + kindName(expected);

    const size_t covered = size_t(length < MSize ? length : MSize);
    const size_t fromData = stored < covered ? stored : covered;
    if (long at = firstDifference(image->data(), data + skip, fromData); at >= 0)
        return differs("the image does not hold the file's bytes", at);
    static const auto zeros = std::make_unique<ImageBytes>();
    if (long at = firstDifference(image->data() + fromData, zeros->data(), covered - fromData); at >= 0)
        return differs("the image does not hold the file's zero tail", at + long(fromData));
    if (long at = firstDifference(image->data() + covered, before.data() + covered, MSize - covered); at >= 0)
        return differs("a raw load changed the image beyond the file's length", at + long(covered));
    return {};
}

// ---- Response sectors ----

// A host that serves the settings the script chose and counts what the engine shows.
class ScriptHost : public Host {
public:
    int slot = 0, voltage = 0;
    bool internal = false;
    int colorBytes = 0;     // bit renderings (one per reported difference)
    int progressOpen = 0;   // progressStart minus progressFinish
    int progressSteps = 0;  // steps since the last progressStart
    int maxSteps = 0;       // the most steps any one progress run took
    std::string problem;    // the first misuse of the host seen

    void printTxt(const std::string&, LogColor) override {}
    void plainLine(const std::string&) override { lineOpen_ = true; }
    void colorByte(uint8_t, uint8_t) override
    {
        if (!lineOpen_ && problem.empty())
            problem = "colorByte without a plain line to append to";
        ++colorBytes;
    }
    void processEvents() override {}
    void progressStart(int max) override
    {
        if (max != int(PageCount) - 1 && problem.empty())
            problem = "progress range " + std::to_string(max);
        ++progressOpen;
        progressSteps = 0;
    }
    void progressStep() override
    {
        ++progressSteps;
        if (progressSteps > maxSteps)
            maxSteps = progressSteps;
    }
    void progressFinish() override { --progressOpen; }
    void setGuardedEnabled(bool) override {}
    void editorRefresh() override {}
    void editorCapture() override {}
    int slotIndex() override { return slot; }
    int voltageIndex() override { return voltage; }
    bool internalCommand() override { return internal; }

private:
    bool lineOpen_ = false;
};

// What the script disk saw. Pages are counted from the engine's side: the k-th read after a
// chip-read command was sent is the read for page k, whether the command got through or not.
struct ScriptLog {
    const uint8_t* pageData[PageCount] = {}; // the data of page k's valid response, or null
    struct Program {
        uint8_t code;
        int page;
        std::array<uint8_t, PageSize> data;
    };
    std::vector<Program> programs;
    int discoveryDrive = -1; // the drive whose discovery read had the signature, -1 none
    int discoveryCfg = 0;
    bool discovering = true;
    int stream = -1;         // the page the next read is for, -1: no chip read running
    std::string problem;     // an access outside the mailbox
};

class ScriptDisk : public RawDisk {
public:
    ScriptDisk(int drive, Access access, const uint8_t* data, size_t size, size_t& pos, bool failWrites, ScriptLog& log)
        : drive_(drive), access_(access), data_(data), size_(size), pos_(pos), failWrites_(failWrites), log_(log)
    {
    }

    int readSector(int64_t offset, uint8_t* buf) override
    {
        if (offset != MailboxOffset && log_.problem.empty())
            log_.problem = "read at offset " + std::to_string(offset);
        if (pos_ >= size_)
            return -1; // the device is gone
        const size_t n = size_ - pos_ < size_t(SectorSize) ? size_ - pos_ : size_t(SectorSize);
        const uint8_t* r = data_ + pos_;
        std::memcpy(buf, r, n);
        pos_ += n;
        const bool signed_ = n == size_t(SectorSize) && std::memcmp(r + field::Signature, Signature, SignatureSize) == 0;
        if (log_.discovering) {
            // A drive is taken when its read-only look and then its read-write open both answer.
            if (signed_ && access_ == Access::ReadWrite && log_.discoveryDrive < 0) {
                log_.discoveryDrive = drive_;
                log_.discoveryCfg = r[field::Config];
            }
        } else if (log_.stream >= 0) {
            const int k = log_.stream++;
            if (signed_ && k < int(PageCount) && get16(r, field::Page) == k)
                log_.pageData[k] = r + field::Data;
        }
        return int(n);
    }

    int writeSector(int64_t offset, const uint8_t* buf) override
    {
        if (offset != MailboxOffset && log_.problem.empty())
            log_.problem = "write at offset " + std::to_string(offset);
        if (access_ == Access::Read && log_.problem.empty())
            log_.problem = "write to a disk opened for reading";
        const uint8_t code = buf[field::Code];
        log_.stream = code == CmdRdChip ? 0 : -1;
        if (code == CmdPrgPage || code == CmdPrgPageInt) {
            ScriptLog::Program p{code, get16(buf, field::Page), {}};
            std::memcpy(p.data.data(), buf + field::Data, PageSize);
            log_.programs.push_back(p);
        }
        return failWrites_ ? -1 : SectorSize;
    }

private:
    int drive_;
    Access access_;
    const uint8_t* data_;
    size_t size_;
    size_t& pos_;
    bool failWrites_;
    ScriptLog& log_;
};

// Drives 1..7 all present, all reading from the one script.
class ScriptCatalog : public DriveCatalog {
public:
    ScriptCatalog(const uint8_t* data, size_t size, bool failWrites, ScriptLog& log)
        : data_(data), size_(size), failWrites_(failWrites), log_(log)
    {
    }
    std::unique_ptr<RawDisk> open(int n, Access access) override
    {
        if (n < 1 || n > 7) {
            if (log_.problem.empty())
                log_.problem = "open of drive " + std::to_string(n);
            return nullptr;
        }
        return std::make_unique<ScriptDisk>(n, access, data_, size_, pos_, failWrites_, log_);
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
    bool failWrites_;
    ScriptLog& log_;
};

// Byte 0 of a response script.
struct ScriptHeader {
    enum Op { Read, Verify, Program } op;
    int slot, voltage;
    bool internal, pattern, failWrites;
    explicit ScriptHeader(uint8_t h)
        : op((h & 3) == 1 ? Verify : (h & 3) == 2 ? Program : Read), // 3: Read as well
          slot((h >> 2) & 3), voltage((h >> 4) & 1), internal(h & 0x20), pattern(h & 0x40),
          failWrites(h & 0x80)
    {
    }
};

inline std::string checkResponses(const uint8_t* data, size_t size)
{
    const ScriptHeader hd(size > 0 ? data[0] : 0);
    const uint8_t* script = size > 0 ? data + 1 : data;
    const size_t scriptSize = size > 0 ? size - 1 : 0;

    ScriptLog log;
    ScriptCatalog catalog(script, scriptSize, hd.failWrites, log);
    ScriptHost host;
    host.slot = hd.slot;
    host.voltage = hd.voltage;
    host.internal = hd.internal;
    Session s(host, catalog);

    s.startUp(0);
    log.discovering = false;
    const int expectedDevice = log.discoveryDrive >= 0 && (log.discoveryCfg & UnsupportedConfig) == 0 ? log.discoveryDrive : -1;
    if (s.Device != expectedDevice)
        return "discovery chose drive " + std::to_string(s.Device) + ", expected "
            + std::to_string(expectedDevice);
    if (!log.problem.empty())
        return log.problem;

    if (hd.pattern)
        s.image->Buffer = patternImage();
    static const auto before = std::make_unique<ImageBytes>();
    *before = s.image->Buffer;
    const uint32_t base = Image::slotBase(hd.slot);

    switch (hd.op) {
    case ScriptHeader::Read: s.ReadCmd(); break;
    case ScriptHeader::Verify: s.VerifyCmd(); break;
    case ScriptHeader::Program: s.ProgramCmd(); break;
    }
    if (!log.problem.empty())
        return log.problem;
    if (!host.problem.empty())
        return host.problem;
    if (host.progressOpen != 0)
        return "progress started " + std::to_string(host.progressOpen) + " more times than finished";
    if (host.maxSteps > int(PageCount))
        return "a pass stepped the progress " + std::to_string(host.maxSteps) + " times";

    const ImageBytes& after = s.image->Buffer;
    if (hd.op != ScriptHeader::Read) {
        if (long at = firstDifference(after.data(), before->data(), MSize); at >= 0)
            return differs(hd.op == ScriptHeader::Verify ? "verify changed the image" : "programming changed the image", at);
    } else {
        if (long at = firstDifference(after.data(), before->data(), base); at >= 0)
            return differs("a chip read wrote before its slot", at);
        const uint32_t top = base + BlkSize;
        if (long at = firstDifference(after.data() + top, before->data() + top, MSize - top); at >= 0)
            return differs("a chip read wrote beyond its slot", at + long(top));
        for (uint32_t p = 0; p < PageCount; ++p) {
            const uint8_t* got = after.data() + base + p * PageSize;
            const uint8_t* want = log.pageData[p] ? log.pageData[p] : before->data() + base + p * PageSize;
            if (long at = firstDifference(got, want, PageSize); at >= 0)
                return differs(log.pageData[p] ? "page not taken from its valid response"
                                               : "page changed without a valid response",
                               at + long(base + p * PageSize));
        }
    }

    if (hd.op == ScriptHeader::Verify) {
        // Every difference in a valid page is reported once; a read failure ends the pass after
        // its page, and nothing past it is compared.
        int expected = 0;
        for (uint32_t p = 0; p < PageCount; ++p) {
            if (!log.pageData[p])
                break;
            expected += countDifferences(log.pageData[p], before->data() + base + p * PageSize, PageSize);
        }
        if (host.colorBytes != expected)
            return "verify reported " + std::to_string(host.colorBytes) + " differences, expected "
                + std::to_string(expected);
    }

    if (hd.op == ScriptHeader::Program) {
        const uint8_t code = hd.internal ? CmdPrgPageInt : CmdPrgPage;
        for (const auto& pr : log.programs) {
            if (pr.code != code)
                return "program command " + std::to_string(pr.code) + " instead of " + std::to_string(code);
            if (pr.page < 0 || pr.page >= int(PageCount))
                return "program command for page " + std::to_string(pr.page);
            // Programming only ever sets bits that the image has.
            const uint8_t* img = before->data() + base + pr.page * PageSize;
            if (long at = firstBitOutside(pr.data.data(), img, PageSize); at >= 0)
                return differs("programming sets a bit the image does not have",
                               at + long(base + pr.page * PageSize));
            if (allZero(pr.data.data(), PageSize))
                return "program command for page " + std::to_string(pr.page) + " with nothing to set";
        }
    } else if (!log.programs.empty()) {
        return "a program command outside programming";
    }
    return {};
}

} // namespace kestro::fuzz
