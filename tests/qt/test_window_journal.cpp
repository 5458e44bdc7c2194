// The window's journal entries, driven through its buttons on an in-process emulated programmer:
// the digest is of the bytes that went to the chip (or came from it), the file is the one the
// image holds, and what changed the image since is marked.
#include "qt/HexEditor.h"
#include "qt/TForm1.h"
#include "ops/Journal.h"
#include "support/TestData.h"
#include "support/WindowRig.h"

#include <QComboBox>
#include <QKeyEvent>
#include <QToolButton>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace kestro;
using namespace kestro::test;
namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

std::string sha(const uint8_t* b, size_t n) { return sha256Hex(b, n); }
std::string sha(const Bytes& b) { return sha(b.data(), b.size()); }

struct WindowJournal : Window {
    fs::path dir;

    void SetUp() override
    {
        std::string tmpl = ::testing::TempDir() + "kestro-window-journal-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override
    {
        w.reset();
        fs::remove_all(dir);
    }
    // The window with its journal in this test's folder.
    void openJournaled()
    {
        const std::string before = qEnvironmentVariable("XDG_STATE_HOME").toStdString();
        ::setenv("XDG_STATE_HOME", (dir / "state").c_str(), 1);
        open();
        ::setenv("XDG_STATE_HOME", before.c_str(), 1);
    }
    std::vector<JournalEntry> entries() const
    {
        std::ifstream in(dir / "state/kestro/journal.jsonl");
        std::vector<JournalEntry> out;
        for (std::string line; std::getline(in, line);) {
            JournalEntry e;
            EXPECT_TRUE(JournalEntry::fromJson(line, e)) << line;
            out.push_back(e);
        }
        return out;
    }
    std::string chipDigest() const
    {
        const auto c = model->chip();
        return sha(c.data(), c.size());
    }
    Bytes slot1() const
    {
        const auto& b = w->session().image->Buffer;
        return Bytes(b.begin(), b.begin() + BlkSize);
    }
    void load(const fs::path& file)
    {
        openName = QString::fromStdString(file.string());
        w->ToolButtonOpn->click();
    }
};

} // namespace

TEST_F(Window, EveryOperationGoesIntoTheJournal)
{
    const std::string state = ::testing::TempDir() + "kestro-journal-" + std::to_string(::getpid());
    const std::string before = qEnvironmentVariable("XDG_STATE_HOME").toStdString();
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    open();
    ::setenv("XDG_STATE_HOME", before.c_str(), 1);
    w->ToolButtonRd->click();
    w->ToolButtonVer->click();
    std::ifstream in(state + "/kestro/journal.jsonl");
    std::vector<JournalEntry> entries;
    for (std::string line; std::getline(in, line);) {
        JournalEntry e;
        ASSERT_TRUE(JournalEntry::fromJson(line, e)) << line;
        entries.push_back(e);
    }
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].program, "kestro");
    EXPECT_EQ(entries[0].operation, "read");
    EXPECT_EQ(entries[1].operation, "verify");
    EXPECT_EQ(entries[1].result, "success");
    std::filesystem::remove_all(state);
}

// The fill selector changed in the middle of a programming, then a broken file refused before the
// next one: each entry's digest is what the chip holds, and the file stays the one last loaded,
// marked as no longer what the image holds.
TEST_F(WindowJournal, TheDigestIsWhatWentIntoTheChip)
{
    openJournaled();
    const Bytes a = randomBytes(BlkSize, 22);
    const fs::path fileA = dir / "a.bin";
    std::ofstream(fileA, std::ios::binary).write(reinterpret_cast<const char*>(a.data()), std::streamsize(a.size()));
    load(fileA);
    ASSERT_TRUE(boxes.empty());

    // 1. As loaded.
    w->ToolButtonPrg->click();
    ASSERT_EQ(entries().size(), 1u);
    JournalEntry e = entries().back();
    EXPECT_EQ(e.operation, "program");
    EXPECT_EQ(e.result, "success");
    EXPECT_EQ(e.device, catalog.name(1));
    EXPECT_EQ(e.file, fileA.string());
    EXPECT_FALSE(e.edited);
    EXPECT_FALSE(e.imageChanged);
    EXPECT_EQ(e.sha256, sha(a));
    EXPECT_EQ(e.sha256, chipDigest());
    EXPECT_EQ(e.operatorName, operatorName());
    EXPECT_EQ(e.station, stationName());

    // 2. The fill selector set to 0xFF while the first pass is at page 100: the later pages, and
    // every later pass, compare against 0xFF, so the chip ends all 0xFF.
    bool posted = false;
    model->onStreamRead = [&](int page) {
        if (page == 100 && !posted) {
            posted = true;
            QMetaObject::invokeMethod(w.get(), [this] { selectCombo(w->ComboBoxF, 0); }, Qt::QueuedConnection);
        }
    };
    w->ToolButtonPrg->click();
    model->onStreamRead = nullptr;
    ASSERT_TRUE(posted);
    ASSERT_EQ(entries().size(), 2u);
    e = entries().back();
    const Bytes ff(BlkSize, 0xFF);
    ASSERT_EQ(chipDigest(), sha(ff));
    EXPECT_EQ(e.result, "success");
    EXPECT_EQ(e.sha256, chipDigest()) << "not the image at the click";
    EXPECT_TRUE(e.imageChanged);
    EXPECT_EQ(e.file, fileA.string());
    EXPECT_TRUE(e.edited);

    // 3. A broken file is refused and leaves the image; the next programming names the file the
    // image came from, still marked as no longer its bytes.
    const fs::path broken = dir / "broken.hex";
    std::ofstream(broken) << ":0400000001020304F3\n:00000001FF\n";
    load(broken);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Ошибка контрольной суммы в строке 1!");
    w->ToolButtonPrg->click();
    ASSERT_EQ(entries().size(), 3u);
    e = entries().back();
    EXPECT_EQ(e.result, "success");
    EXPECT_EQ(e.file, fileA.string());
    EXPECT_TRUE(e.edited);
    EXPECT_FALSE(e.imageChanged);
    EXPECT_EQ(e.sha256, chipDigest());

    // 4. A read names no file: none was written, and the slot is the chip's now.
    w->ToolButtonRd->click();
    ASSERT_EQ(entries().size(), 4u);
    e = entries().back();
    EXPECT_EQ(e.operation, "read");
    EXPECT_EQ(e.file, "");
    EXPECT_FALSE(e.edited);
    EXPECT_EQ(e.sha256, chipDigest());
}

// A verify names the file the image holds; a byte typed into the editor since marks it edited;
// a save makes the saved file the image's.
TEST_F(WindowJournal, TypedBytesAndSavesAreMarked)
{
    openJournaled();
    const Bytes a = randomBytes(BlkSize, 23);
    const fs::path fileA = dir / "a.bin";
    std::ofstream(fileA, std::ios::binary).write(reinterpret_cast<const char*>(a.data()), std::streamsize(a.size()));
    load(fileA);
    w->ToolButtonPrg->click();
    w->ToolButtonVer->click();
    for (auto k : {Qt::Key_5, Qt::Key_A}) {
        QKeyEvent key(QEvent::KeyPress, k, Qt::NoModifier, QString(QChar(k == Qt::Key_5 ? '5' : 'a')));
        QCoreApplication::sendEvent(w->MPHexEditor1, &key);
    }
    w->ToolButtonVer->click();
    const Bytes typed = slot1();
    ASSERT_NE(typed, a) << "the byte typed is in chip 1's slot";
    saveName = QString::fromStdString((dir / "typed.bin").string());
    w->ToolButtonSav->click();
    w->ToolButtonVer->click();

    auto e = entries();
    ASSERT_EQ(e.size(), 4u);
    e.erase(e.begin()); // the programming
    EXPECT_EQ(e[0].result, "success");
    EXPECT_EQ(e[1].result, "problem");
    EXPECT_EQ(e[1].differences, 1);
    EXPECT_EQ(e[2].result, "problem");
    EXPECT_EQ(e[0].file, fileA.string());
    EXPECT_FALSE(e[0].edited);
    EXPECT_EQ(e[0].sha256, sha(a));
    EXPECT_EQ(e[1].file, fileA.string());
    EXPECT_TRUE(e[1].edited);
    EXPECT_EQ(e[1].sha256, sha(typed));
    EXPECT_EQ(e[2].file, (dir / "typed.bin").string());
    EXPECT_FALSE(e[2].edited);
    EXPECT_EQ(e[2].sha256, sha(typed));
}

// The end of the session during a Verify: SIGTERM, SIGHUP or SIGINT to the window takes the close's
// path.
// The pass ends at once, its closing lines and the supply-off go out, the journal keeps the
// stopped verify, and the window is closed, so that the program then ends.
TEST_F(WindowJournal, EndOfSessionSignalDuringAVerifyStopsItFirst)
{
    endOnSignals = true;
    for (const int sig : {SIGTERM, SIGHUP, SIGINT}) {
        SCOPED_TRACE(sig);
        openJournaled();
        std::array<uint8_t, sim::ChipSize> chip;
        chip.fill(0x5A);
        model->setChip(chip); // every byte differs from the slot's 0x00
        model->onStreamRead = [sig](int page) {
            if (page == 50)
                std::raise(sig);
        };
        model->clearCommands();
        w->ToolButtonVer->click();
        EXPECT_FALSE(w->isVisible());
        EXPECT_EQ(model->supplyLevel(), 0);
        ASSERT_FALSE(model->commands().empty());
        EXPECT_EQ(model->commands().back().code, CmdPowerOff);
        EXPECT_LE(model->readsServed(), 2 + 1 + 52 + 2) << "the pass ended at the signal";
        const SeenLines lines = logAfterStart();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[lines.size() - 2], a("Операция прервана."));
        const size_t differing = lines.size() - 3;
        EXPECT_EQ(lines.back(), r(("Несовпадений: " + std::to_string(differing)).c_str()));
        const auto e = entries();
        ASSERT_FALSE(e.empty());
        EXPECT_EQ(e.back().operation, "verify");
        EXPECT_EQ(e.back().result, "stopped");
        EXPECT_EQ(e.back().differences, int(differing));
        w.reset();
        model.reset();
        catalog.programmers.clear();
        struct sigaction now {};
        sigaction(sig, nullptr, &now);
        EXPECT_EQ(now.sa_handler, SIG_DFL) << "the window's handler goes with it";
    }
    EXPECT_EQ(entries().size(), 3u);
}

// One that comes while the window is still being built (its start-up lines let events through
// before it is shown) is not lost: the window closes as soon as it is shown.
TEST(WindowEndOfSession, SignalDuringStartUpClosesTheWindowOnceShown)
{
    // Discovery looks at the disks before its line lets events through: the signal comes then.
    struct SignalledCatalog : TestCatalog {
        bool raised = false;
        std::unique_ptr<RawDisk> open(int n, Access access) override
        {
            if (!raised) {
                raised = true;
                std::raise(SIGTERM);
            }
            return TestCatalog::open(n, access);
        }
    } catalog;
    auto model = catalog.addProgrammer(1);
    TForm1::Config c;
    c.platform = "linux";
    c.catalog = &catalog;
    c.watchDevices = false;
    c.showBox = [](const BoxRequest&) {};
    c.endOnSignals = true;
    auto w = std::make_unique<TForm1>(c);
    ASSERT_TRUE(catalog.raised);
    ASSERT_EQ(model->supplyLevel(), 0);
    w->show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(w->isVisible());
    ASSERT_FALSE(model->commands().empty());
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
    EXPECT_EQ(w->Edit->lineText(w->Edit->lineCount() - 1), QStringLiteral("Программатор подключен."));
}

// A window started with SIGHUP ignored (nohup) keeps it ignored: the hang-up does not close it.
TEST_F(Window, AnEndSignalIgnoredAtStartStaysIgnored)
{
    struct sigaction ignore {}, before {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ASSERT_EQ(sigaction(SIGHUP, &ignore, &before), 0);
    endOnSignals = true;
    open();
    std::raise(SIGHUP);
    QCoreApplication::processEvents();
    EXPECT_TRUE(w->isVisible());
    struct sigaction now {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
    w.reset();
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN) << "as it was before the window";
    sigaction(SIGHUP, &before, nullptr);
}

// A save past the process's file size limit: the write fails, the error box says so, the file that
// was there is kept, and the window lives on (the kernel's SIGXFSZ would otherwise end it).
TEST_F(WindowJournal, ASavePastTheFileSizeLimitFailsAsAWrite)
{
    endOnSignals = true;
    open();
    const fs::path kept = dir / "kept.bin";
    std::ofstream(kept) << "old";
    saveName = QString::fromStdString(kept.string());
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    struct rlimit small = before;
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    w->ToolButtonSav->click();
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
    EXPECT_TRUE(w->isVisible());
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].caption, "Kestro");
    EXPECT_TRUE(boxes[0].text.contains(QString::fromStdString(kept.string()))) << boxes[0].text.toStdString();
    std::ifstream in(kept);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "old");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1) << "no temporary file left";
}
