// Loading image files (Intel HEX and raw) into the memory image: names, Intel HEX texts, raw
// files, files that are not regular, and files written by standard tools.
#ifndef _WIN32
#include "support/Nobody.h"
#endif
#include "support/Portable.h"
#include "support/ExternalTool.h"
#include "support/Files.h"
#include "support/TestData.h"
#include "support/TempDir.h"
#include "image/ImageFiles.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mount.h>
#include <sys/resource.h>
#endif
#include <vector>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;
using Kind = LoadOutcome::Kind;

namespace {

const char* kindName(Kind k)
{
    switch (k) {
    case Kind::Loaded: return "Loaded";
    case Kind::OutOfBounds: return "OutOfBounds";
    case Kind::ReadError: return "ReadError";
    case Kind::Failed: return "Failed";
    }
    return "?";
}

} // namespace

TEST(ImageFileNames, HexOrRawByExtension)
{
    const std::vector<std::pair<std::string, bool>> cases = {
        {"data.hex", true},       {"data.Hex", true},         {"DATA.HEX", true},
        {"a.hexout", true},       {"a.HexOut", true},         {"/x/y/.hex", true},
        {"dir.d/img.HEX", true},  {"data.hex.bak", false},    {"data", false},
        {"data.bin", false},      {"data.rbf", false},        {"dir.hex/data", false},
        {"a.hexo", false},        {"a.he", false},            {"a.hex ", false},
        {"a.hexout2", false},     {"ahex", false},            {"", false},
    };
    for (const auto& [name, hex] : cases)
        EXPECT_EQ(isHexFileName(name), hex) << name;
}

TEST(ImageFileNames, SaveNameEndsInBin)
{
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"dir/image.hex", "dir/image.bin"},   {"image", "image.bin"},
        {"a.b/c", "a.b/c.bin"},               {"image.bin", "image.bin"},
        {"image.BIN", "image.bin"},           {"x.hex.bak", "x.hex.bin"},
        {"/abs/path/name.rbf", "/abs/path/name.bin"}, {"trail.", "trail.bin"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(binFileName(in), out) << in;
}

// ---- Intel HEX loads ----

namespace {

const std::string L1 = ":02000000ABCD86";   // AB CD at 0
const std::string L2 = rec(0, 0x0010, {0x11, 0x22, 0x33});
const std::string Eof = ":00000001FF";

struct HexFileCase {
    const char* name;
    std::string text;
    Kind kind;
    std::string message;                                   // for Failed
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> stores; // for the other kinds
};

std::vector<HexFileCase> hexFileCases()
{
    const std::vector<std::pair<uint32_t, std::vector<uint8_t>>> both = {
        {0, {0xAB, 0xCD}}, {0x10, {0x11, 0x22, 0x33}}};
    const std::string crossEnd = rec(0, 0xFFF8, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    return {
        {"Lf", L1 + "\n" + L2 + "\n" + Eof + "\n", Kind::Loaded, "", both},
        {"CrLf", L1 + "\r\n" + L2 + "\r\n" + Eof + "\r\n", Kind::Loaded, "", both},
        {"LoneCr", L1 + "\r" + L2 + "\r" + Eof + "\r", Kind::Loaded, "", both},
        {"MixedNoFinalBreak", L1 + "\r" + L2 + "\r\n" + Eof, Kind::Loaded, "", both},
        {"NoEndRecord", L1 + "\n" + L2 + "\n", Kind::Loaded, "", both},
        {"Empty", "", Kind::Loaded, "", {}},
        {"EmptyLineInMiddle", L1 + "\n\n" + L2 + "\n", Kind::Failed,
         "Строка 2 должна начинаться с ':'!", {}},
        {"CrCrLfIsTwoBreaks", L1 + "\r\r\n" + L2, Kind::Failed,
         "Строка 2 должна начинаться с ':'!", {}},
        {"BlankLineAtEnd", L1 + "\r\n\r\n", Kind::Failed, "Строка 2 должна начинаться с ':'!", {}},
        {"LfCrIsTwoBreaks", L1 + "\n\r" + L2, Kind::Failed,
         "Строка 2 должна начинаться с ':'!", {}},
        {"NulEndsText", L1 + "\n" + L2 + "\n" + std::string(1, '\0') + "garbage\n", Kind::Loaded, "",
         both},
        {"NulInsideLine", L1 + std::string(1, '\0') + "junk\n" + "garbage\n", Kind::Loaded, "",
         {{0, {0xAB, 0xCD}}}},
        {"NothingReadAfterEnd", L1 + "\n" + Eof + "\ngarbage\n" + L2 + "\n", Kind::Loaded, "",
         {{0, {0xAB, 0xCD}}}},
        {"LowerCaseEndRecord", L1 + "\n:00000001ff\ngarbage\n", Kind::Loaded, "", {{0, {0xAB, 0xCD}}}},
        {"EndRecordWithSpace", L1 + "\n:00000001FF \n", Kind::Failed,
         "Неправильно заканчивается файл!", {}},
        // Data ending exactly at the last image byte: no box, the following lines are read.
        {"EndsAtImageEndThenMore",
         rec(4, 0, {0, 5}) + "\n" + rec(0, 0xFFFE, {0xE1, 0xE2}) + "\n" + rec(4, 0, {0, 0}) + "\n" +
             L1 + "\n" + Eof + "\n",
         Kind::Loaded, "", {{0x5FFFE, {0xE1, 0xE2}}, {0, {0xAB, 0xCD}}}},
        {"EndsAtImageEndThenBadLine",
         rec(4, 0, {0, 5}) + "\n" + rec(0, 0xFFFE, {0xE1, 0xE2}) + "\n" + "x\n", Kind::Failed,
         "Строка 3 должна начинаться с ':'!", {}},
        // An address record beyond the image with no data after it is no error.
        {"AddressBeyondThenEnd", L1 + "\n" + rec(4, 0, {0, 6}) + "\n" + Eof + "\n", Kind::Loaded, "",
         {{0, {0xAB, 0xCD}}}},
        {"AddressBeyondThenBadEnd", L1 + "\n" + rec(4, 0, {0, 6}) + "\n:00000001FE\n", Kind::Failed,
         "Неправильно заканчивается файл!", {}},
        {"SegmentBeyondThenBackInside",
         rec(2, 0, {0x80, 0x00}) + "\n" + rec(2, 0, {0x10, 0x00}) + "\n" + rec(0, 0x0001, {0x77}) + "\n",
         Kind::Loaded, "", {{0x10001, {0x77}}}},
        // A data byte beyond the image: the box; what was stored stays, nothing more is read.
        {"DataBeyondImage",
         L1 + "\n" + rec(4, 0, {0, 6}) + "\n" + rec(0, 0, {1}) + "\n" + L2 + "\n", Kind::OutOfBounds,
         "", {{0, {0xAB, 0xCD}}}},
        {"StraddlingRecordKeepsItsFirstPart",
         L1 + "\n" + rec(4, 0, {0, 5}) + "\n" + crossEnd + "\nnot read\n", Kind::OutOfBounds, "",
         {{0, {0xAB, 0xCD}}, {0x5FFF8, {1, 2, 3, 4, 5, 6, 7, 8}}}},
        {"SegmentDataBeyondImage",
         rec(2, 0, {0x5F, 0xFF}) + "\n" + rec(0, 0x000E, {0xC1, 0xC2, 0xC3}) + "\n", Kind::OutOfBounds,
         "", {{0x5FFFE, {0xC1, 0xC2}}}},
        {"ErrorLineNumberCountsCr", L1 + "\r" + L2 + "\r" + L1 + "\r" + ":0200", Kind::Failed,
         "Строка 4 слишком короткая!", {}},
    };
}

void PrintTo(const HexFileCase& c, std::ostream* os) { *os << c.name; }

class ImageHexText : public TempDir, public ::testing::WithParamInterface<HexFileCase> {};

} // namespace

TEST_P(ImageHexText, LoadsOrKeepsImage)
{
    const HexFileCase& c = GetParam();
    const fs::path p = path("case.hex");
    writeFile(p, c.text);
    auto img = filledImage();
    auto want = filledImage();
    const LoadOutcome out = loadImageFile(p.string(), *img);
    EXPECT_STREQ(kindName(out.kind), kindName(c.kind));
    if (c.kind == Kind::Failed) {
        EXPECT_EQ(out.message, c.message);
        EXPECT_FALSE(out.refresh());
    } else {
        EXPECT_TRUE(out.refresh());
        for (const auto& [a, bytes] : c.stores)
            for (size_t k = 0; k < bytes.size(); ++k)
                (*want)[a + k] = bytes[k];
    }
    // A failed load leaves the image exactly as it was.
    EXPECT_EQ(firstDiff(*img, *want), -1);
}

INSTANTIATE_TEST_SUITE_P(Texts, ImageHexText, ::testing::ValuesIn(hexFileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

using ImageHexLoad = TempDir;

// A file is parsed piece by piece as it is read: wherever a piece ends (inside a line, between CR
// and LF, on a NUL, in a line longer than a piece), the outcome, the message, the line and the
// image are those of parsing the whole text at once; loadImageFileOnce loads the same straight
// into its image.
TEST_F(ImageHexLoad, ReadInPiecesAsIfReadWhole)
{
    std::vector<std::string> tails;
    for (const HexFileCase& c : hexFileCases())
        tails.push_back(c.text);
    tails.push_back(":" + std::string(200000, '0') + "\n" + L1 + "\n");           // longer than a piece
    tails.push_back(":02000000AB" + std::string(70000, ' ') + "CD86\r\n" + L2);  // so is this bad one
    tails.push_back(L2 + "\n" + std::string(300000, '\0') + L1 + "\n");          // NUL, then pieces of NULs
    tails.push_back(L2 + "\r\n" + std::string(100000, 'x'));                      // garbage runs past pieces
    const fs::path p = path("pieces.hex");
    const auto start = randomImage(7);
    auto whole = filledImage(), img = filledImage(), once = filledImage();
    for (const std::string& tail : tails) {
        // 4,095 lines of 16 or 17 bytes in front: the tail starts a little before 64 KiB, at
        // 65,520 + crlf, so that the first piece ends at each of its first bytes in turn.
        for (size_t crlf = 0; crlf < std::min<size_t>(tail.size(), 24) + 16; crlf += tail.size() > 1000 ? 5 : 1) {
            std::string text;
            for (size_t k = 0; k < 4095; ++k)
                text += L1 + (k < crlf ? "\r\n" : "\n");
            text += tail;
            writeFile(p, text);
            SCOPED_TRACE(testing::Message() << "tail " << tail.substr(0, 40) << " (" << tail.size()
                                            << " bytes), " << crlf << " CR LF");
            *whole = *start;
            const LoadOutcome want = loadImageData(text, *whole, FileFormat::IntelHex);
            *img = *start;
            const LoadOutcome got = loadImageFile(p.string(), *img);
            EXPECT_STREQ(kindName(got.kind), kindName(want.kind));
            EXPECT_EQ(got.message, want.message);
            EXPECT_EQ(got.line, want.line);
            EXPECT_EQ(firstDiff(*img, *whole), -1);
            *once = *start;
            const LoadOutcome direct = loadImageFileOnce(p.string(), *once, FileFormat::IntelHex);
            EXPECT_STREQ(kindName(direct.kind), kindName(want.kind));
            EXPECT_EQ(direct.message, want.message);
            EXPECT_EQ(direct.line, want.line);
            if (want.refresh()) {
                EXPECT_EQ(firstDiff(*once, *whole), -1);
            }
            // Into room given by the caller (the whole file, half of it, a few bytes): the same
            // load; every byte is told once, in order, and what was told from the room is still
            // in place when the load returns.
            std::vector<char> room(std::vector<size_t>{text.size() + 1, text.size() / 2, 100}[crlf % 3]);
            std::string told;
            std::vector<std::pair<const char*, std::string>> inRoom;
            LoadNotes notes;
            notes.room = room.data();
            notes.roomSize = room.size();
            notes.read = [&](const uint8_t* data, size_t size) {
                const auto* at = reinterpret_cast<const char*>(data);
                told.append(at, size);
                if (at >= room.data() && at < room.data() + room.size())
                    inRoom.emplace_back(at, std::string(at, size));
            };
            *once = *start;
            const LoadOutcome roomy = loadImageFileOnce(p.string(), *once, FileFormat::IntelHex, &notes);
            EXPECT_STREQ(kindName(roomy.kind), kindName(want.kind)) << "room " << room.size();
            EXPECT_EQ(roomy.message, want.message);
            EXPECT_EQ(roomy.line, want.line);
            if (want.refresh()) {
                EXPECT_EQ(firstDiff(*once, *whole), -1) << "room " << room.size();
            }
            EXPECT_TRUE(told == text) << "room " << room.size() << ": " << told.size() << " bytes told";
            EXPECT_FALSE(inRoom.empty());
            for (const auto& [at, bytes] : inRoom)
                EXPECT_TRUE(std::string(at, bytes.size()) == bytes) << "moved in the room at " << at - room.data();
            if (HasFailure())
                return;
        }
    }
}

TEST_F(ImageHexLoad, ChecksumErrorInFifthLineLeavesImageUnchanged)
{
    std::string text;
    for (uint16_t k = 0; k < 4; ++k)
        text += rec(0, uint16_t(k * 4), {1, 2, 3, 4}) + "\r\n";
    text += ":0400100009090909C3\r\n"; // right sum: 0xC8
    text += rec(0, 0x40, {9}) + "\r\n" + Eof + "\r\n";
    const fs::path p = path("bad.HEXOUT");
    writeFile(p, text);
    auto img = randomImage(5);
    const auto before = std::make_unique<ImageBytes>(*img);
    const LoadOutcome out = loadImageFile(p.string(), *img);
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_EQ(out.message, "Ошибка контрольной суммы в строке 5!");
    EXPECT_EQ(firstDiff(*img, *before), -1);
}

TEST_F(ImageHexLoad, FileProblemsNameTheFile)
{
    auto img = filledImage();
    const std::string missing = path("missing.hex").string();
    LoadOutcome out = loadImageFile(missing, *img);
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_EQ(out.message, "Не удалось открыть файл " + missing + ": Нет такого файла или каталога");

    // A folder is not read at all: the read error box (its name and cause for the command line).
    const fs::path dir = path("folder.hex");
    fs::create_directory(dir);
    out = loadImageFile(dir.string(), *img);
    EXPECT_EQ(out.kind, Kind::ReadError);
    EXPECT_EQ(out.message, "Ошибка чтения файла " + dir.string() + ": Это каталог");

    // Far larger than any image in HEX form: refused before it is read.
    const fs::path big = path("big.hex");
    writeFile(big, L1 + "\n");
    fs::resize_file(big, (uint64_t(65) << 20));
    out = loadImageFile(big.string(), *img);
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_EQ(out.message, "Не удалось прочитать файл " + big.string() + ": Файл слишком большой");

#ifndef _WIN32 // a file whose read fails: /proc/self/mem
    // A file that fails while being read.
    const fs::path bad = path("mem.hex");
    fs::create_symlink("/proc/self/mem", bad);
    out = loadImageFile(bad.string(), *img);
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_NE(out.message.find(bad.string()), std::string::npos) << out.message;
#endif

    EXPECT_EQ(firstDiff(*img, *filledImage()), -1);
}

TEST_F(ImageHexLoad, UnreadableFile)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows: permission bits are not its access control";
#endif
    if (::geteuid() == 0)
        GTEST_SKIP() << "running as root: file permissions do not stop reading";
    const fs::path p = path("locked.hex");
    writeFile(p, L1 + "\n");
    fs::permissions(p, fs::perms::none);
    auto img = filledImage();
    const LoadOutcome out = loadImageFile(p.string(), *img);
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_EQ(out.message, "Не удалось открыть файл " + p.string() + ": Отказано в доступе");
    EXPECT_EQ(firstDiff(*img, *filledImage()), -1);
}

// ---- Raw loads ----

using ImageRawLoad = TempDir;

TEST_F(ImageRawLoad, FillsFromAddressZero)
{
    struct Case {
        size_t size;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {0, Kind::Loaded},          {1, Kind::Loaded},           {BlkSize, Kind::Loaded},
        {MSize - 1, Kind::Loaded},  {MSize, Kind::Loaded},       {MSize + 1, Kind::OutOfBounds},
        {2 * MSize, Kind::OutOfBounds},
    };
    const auto src = randomImage(11);
    std::string bytes = asText(src->data(), MSize) + asText(src->data(), MSize);
    for (const auto& c : cases) {
        SCOPED_TRACE("size " + std::to_string(c.size));
        const fs::path p = path("raw.rbf");
        writeFile(p, bytes.substr(0, c.size));
        auto img = filledImage();
        const LoadOutcome out = loadImageFile(p.string(), *img);
        EXPECT_STREQ(kindName(out.kind), kindName(c.kind));
        EXPECT_TRUE(out.refresh());
        auto want = filledImage();
        std::memcpy(want->data(), bytes.data(), std::min<size_t>(c.size, MSize));
        EXPECT_EQ(firstDiff(*img, *want), -1);
    }
}

TEST_F(ImageRawLoad, ProblemsLeaveImageUnchanged)
{
    auto img = filledImage();
    const LoadOutcome missing = loadImageFile(path("missing.bin").string(), *img);
    EXPECT_EQ(missing.kind, Kind::ReadError);
    EXPECT_EQ(missing.message, "Ошибка чтения файла " + path("missing.bin").string() + ": Нет такого файла или каталога");
    EXPECT_EQ(loadImageFile(path("missing").string(), *img).kind, Kind::ReadError);
    EXPECT_EQ(loadImageFile(dir_.string(), *img).kind, Kind::ReadError);

#ifndef _WIN32 // a file whose read fails: /proc/self/mem
    // A read that fails part-way: the default error box with the cause.
    const LoadOutcome out = loadImageFile("/proc/self/mem", *img);
    EXPECT_EQ(out.kind, Kind::Failed);
    EXPECT_EQ(out.message, "Не удалось прочитать файл /proc/self/mem: Ошибка ввода/вывода");
    EXPECT_EQ(firstDiff(*img, *filledImage()), -1);
#endif
}

TEST_F(ImageRawLoad, ReadOnlyFileLoads)
{
    const fs::path p = path("ro.bin");
    writeFile(p, "\x01\x02\x03");
    fs::permissions(p, fs::perms::owner_read);
    auto img = filledImage();
    EXPECT_EQ(loadImageFile(p.string(), *img).kind, Kind::Loaded);
    EXPECT_EQ((*img)[2], 3);
    EXPECT_EQ((*img)[3], Fill);
}

#ifndef _WIN32 // FIFOs, /dev and links
// Only regular files are read. A FIFO (with or without a writer that never writes), a device
// and a folder are refused at once, in both formats, without touching the image; nothing waits.
TEST_F(ImageRawLoad, OnlyRegularFilesAreReadAndNothingWaits)
{
    const fs::path fifo = path("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    const std::string pipeCause = "Это именованный канал, а не обычный файл";
    struct Case {
        std::string name;
        std::string target; // what the name leads to
        bool writer;        // a writer holds the FIFO open and never writes
        std::string cause;
    };
    std::vector<Case> cases;
    for (const char* ext : {".bin", ".hex", ""}) {
        cases.push_back({std::string("pipe") + ext, fifo.string(), false, pipeCause});
        cases.push_back({std::string("pipe-held") + ext, fifo.string(), true, pipeCause});
        cases.push_back({std::string("zero") + ext, "/dev/zero", false, "Это символьное устройство, а не обычный файл"});
        cases.push_back({std::string("null") + ext, "/dev/null", false, "Это символьное устройство, а не обычный файл"});
        cases.push_back({std::string("folder") + ext, dir_.string(), false, "Это каталог"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path p = path(c.name);
        fs::create_symlink(c.target, p);
        const int writer = c.writer ? ::open(fifo.c_str(), O_RDWR | O_CLOEXEC) : -1;
        auto img = filledImage();
        auto load = std::async(std::launch::async, [&] { return loadImageFile(p.string(), *img); });
        if (load.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
            ADD_FAILURE() << "the load waits on " << c.target;
            if (writer >= 0)
                ::close(writer); // lets the stuck read see the end of the file
            const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); // and a stuck open
            if (w >= 0)
                ::close(w);
            load.wait();
            continue;
        }
        if (writer >= 0)
            ::close(writer);
        const LoadOutcome out = load.get();
        EXPECT_STREQ(kindName(out.kind), kindName(Kind::ReadError));
        EXPECT_FALSE(out.refresh());
        EXPECT_EQ(out.message, "Ошибка чтения файла " + p.string() + ": " + c.cause);
        EXPECT_EQ(firstDiff(*img, *filledImage()), -1);
    }
}

#else
// Only regular files are read: a device, a pipe or a folder is refused before anything is read.
TEST_F(ImageRawLoad, OnlyRegularFilesAreRead)
{
    const std::string device = "Это блочное устройство, а не обычный файл";
    const struct {
        std::string name, cause;
    } cases[] = {
        {"NUL", "Это символьное устройство, а не обычный файл"},
        {"\\\\.\\PhysicalDrive0", device},
        {"\\\\.\\C:", device},
        {"\\\\.\\pipe\\kestro-test", "Это именованный канал, а не обычный файл"},
        {dir_.string(), "Это каталог"},
    };
    for (const auto& c : cases) {
        for (FileFormat format : {FileFormat::Raw, FileFormat::IntelHex}) {
            SCOPED_TRACE(c.name);
            auto img = filledImage();
            const LoadOutcome out = loadImageFile(c.name, *img, format);
            EXPECT_STREQ(kindName(out.kind), kindName(Kind::ReadError));
            EXPECT_EQ(out.message, "Ошибка чтения файла " + c.name + ": " + c.cause);
            EXPECT_EQ(firstDiff(*img, *filledImage()), -1);
        }
    }
}
#endif

// ---- Files written by standard tools ----

using ImageToolRoundTrip = TempDir;

TEST_F(ImageToolRoundTrip, WholeImageByteExact)
{
    const bool haveObjcopy = toolInstalled("objcopy");
    const bool haveSrecCat = toolInstalled("srec_cat");
    if (!haveObjcopy && !haveSrecCat)
        GTEST_SKIP() << "neither objcopy nor srec_cat is installed";

    const auto src = randomImage(2024);
    const fs::path bin = path("src.bin");
    writeFile(bin, asText(src->data(), MSize));
    struct Tool {
        bool present;
        const char* name;
        std::string command; // writes out.hex from src.bin
        std::string hexName;
        size_t offset, length; // the part of src.bin the file covers, and where it lands
        uint32_t at;
    };
    const std::string b = "'" + bin.string() + "'";
    const std::vector<Tool> tools = {
        {haveObjcopy, "objcopy", "objcopy -I binary -O ihex " + b + " '%s'", "o.hex", 0, MSize, 0},
        {haveSrecCat, "srec_cat", "srec_cat " + b + " -binary -o '%s' -intel", "s.hex", 0, MSize, 0},
        {haveSrecCat, "srec_cat 16-byte records",
         "srec_cat " + b + " -binary -o '%s' -intel -obs=16", "s16.hexout", 0, MSize, 0},
        // One slot's worth placed at slot 1: objcopy adds a start address record (03).
        {haveObjcopy, "objcopy slot 1",
         "head -c 98304 " + b + " > '%s.part' && objcopy -I binary -O ihex --change-addresses 0x18000 "
         "'%s.part' '%s'", "slot1.hex", 0, BlkSize, BlkSize},
        {haveSrecCat, "srec_cat slot 3",
         "srec_cat " + b + " -binary -crop 0 0x18000 -offset 0x48000 -o '%s' -intel", "slot3.hex", 0,
         BlkSize, 3 * BlkSize},
    };
    for (const Tool& t : tools) {
        SCOPED_TRACE(t.name);
        if (!t.present) {
            std::printf("[ SKIPPED  ] %s is not installed\n", t.name);
            continue;
        }
        const std::string hex = path(t.hexName).string();
        std::string cmd = t.command;
        for (size_t at; (at = cmd.find("%s")) != std::string::npos;)
            cmd.replace(at, 2, hex);
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

        auto img = filledImage();
        const LoadOutcome out = loadImageFile(hex, *img);
        ASSERT_EQ(out.kind, Kind::Loaded) << out.message;
        auto want = filledImage();
        std::memcpy(want->data() + t.at, src->data() + t.offset, t.length);
        EXPECT_EQ(firstDiff(*img, *want), -1);

        // And back out as raw: the very bytes the tool was given.
        if (t.length == MSize) {
            const fs::path outBin = path(std::string(t.hexName) + ".bin");
            ImageSaver saver;
            ASSERT_TRUE(saver.create(outBin.string()));
            std::string err;
            ASSERT_TRUE(saver.commit(*img, err)) << err;
            EXPECT_TRUE(readFile(outBin) == readFile(bin));
        }
    }
}
