// Every fault of the emulated programmer against Read, Verify and Program through the window:
// the lines logged, the controls enabled again, the supply switched off, the image untouched
// where no valid page reached it.
#include "link/Mailbox.h"
#include "support/WindowRig.h"

#include <random>

using namespace kestro;
using namespace kestro::test;

namespace {

enum class Op { Read, Verify, Program };
const char* opName(Op op) { return op == Op::Read ? "Read" : op == Op::Verify ? "Verify" : "Program"; }
const char* firstLine(Op op)
{
    return op == Op::Read ? "Чтение." : op == Op::Verify ? "Верификация." : "Программирование микросхемы.";
}

// SupplyRefused answers the supply command with a status and PageRefused answers page 0 with one;
// the other five strike the data stream at a given page.
enum class Kind { SupplyRefused, PageRefused, WrongPage, ShortRead, BadSignature, Unplug, Stop };

struct Fault {
    Kind kind;
    int value; // a status, or the page where the stream fault strikes
    std::string name;
};

struct MatrixCase {
    Op op;
    Fault fault;
};
// Names a case in test output by operation and fault.
void PrintTo(const MatrixCase& c, std::ostream* os) { *os << opName(c.op) << ' ' << c.fault.name; }

// Every supply status and every stream fault at pages 0, 191 and 383 for all three operations,
// then page refusals for Program alone.
std::vector<MatrixCase> matrix()
{
    std::vector<Fault> faults;
    // -1 is no status: the switch below turns it into a bad signature, and its name uses 999
    // because a test name cannot hold '-'.
    for (int st : {-1, 0x00, 0x02, 0x05, 0x09, 0x11, 0x21, 0x41, 0x81, 0xFF, 0x03})
        faults.push_back({Kind::SupplyRefused, st, "SupplyRefused_" + std::to_string(st < 0 ? 999 : st)});
    for (int page : {0, 191, 383}) {
        faults.push_back({Kind::WrongPage, page, "WrongPageAt" + std::to_string(page)});
        faults.push_back({Kind::ShortRead, page, "ShortReadAt" + std::to_string(page)});
        faults.push_back({Kind::BadSignature, page, "BadSignatureAt" + std::to_string(page)});
        faults.push_back({Kind::Unplug, page, "UnplugAt" + std::to_string(page)});
        faults.push_back({Kind::Stop, page, "StopAt" + std::to_string(page)});
    }
    std::vector<MatrixCase> cases;
    for (Op op : {Op::Read, Op::Verify, Op::Program})
        for (auto& f : faults)
            cases.push_back({op, f});
    for (int st : {0x00, 0x05, 0x41, 0x81, 0x01, 0xFF})
        cases.push_back({Op::Program, {Kind::PageRefused, st, "PageRefused_" + std::to_string(st)}});
    return cases;
}

// The fixture's open, w, model, postStop and log helpers all come from Window.
struct FaultMatrix : Window, ::testing::WithParamInterface<MatrixCase> {};

TEST_P(FaultMatrix, EndsCleanly)
{
    const MatrixCase& c = GetParam();
    open();
    std::array<uint8_t, sim::ChipSize> chip;
    // A fixed seed keeps the chip the same on every run; each byte is masked to 0..0x3F.
    std::mt19937 rng(3);
    for (auto& b : chip)
        b = uint8_t(rng() & 0x3F);
    // Read: any chip; Verify: the chip equals the slot; Program: a blank chip to be programmed.
    auto& buf = w->session().image->Buffer;
    // For Program the image holds the data and the emulated chip is not set; otherwise the chip
    // gets the data, and Verify copies it into the image too so the comparison itself would pass.
    if (c.op == Op::Program)
        std::memcpy(buf.data(), chip.data(), BlkSize);
    else
        model->setChip(chip);
    if (c.op == Op::Verify)
        std::memcpy(buf.data(), chip.data(), BlkSize);
    if (c.op == Op::Read)
        std::fill(buf.begin(), buf.end(), 0x11);
    w->editorRefresh();
    // Snapshot after setup; every case compares the image against it at the end.
    const ImageBytes before = buf;

    auto& f = model->faults;
    const int k = c.fault.value;
    switch (c.fault.kind) {
    case Kind::SupplyRefused:
        // -1 sets a bad signature in place of a supply status.
        if (k < 0)
            f.badSignature = true;
        else
            f.statusFor[CmdPowerV1] = k;
        break;
    case Kind::PageRefused: f.statusForPage[0] = k; break;
    case Kind::WrongPage: f.wrongPageAt = k; break;
    case Kind::ShortRead: f.shortReadAt = k; break;
    case Kind::BadSignature: f.badSignatureAt = k; break;
    case Kind::Unplug: f.unplugAtPage = k; break;
    case Kind::Stop:
        // Posts a stop when the emulated programmer streams page k.
        model->onStreamRead = [this, k](int page) { if (page == k) postStop(); };
        break;
    }
    // Forgets the commands from setup, so commands() holds only this operation's.
    model->clearCommands();
    // Only a stop fault gives a page after which reading ends whole; otherwise -1.
    const int stopAt = c.fault.kind == Kind::Stop ? k : -1;

    (c.op == Op::Read ? w->ToolButtonRd : c.op == Op::Verify ? w->ToolButtonVer : w->ToolButtonPrg)->click();

    SeenLines expected;
    // A refused supply means the operation never starts: only the status lines are logged, or the
    // unexpected-reply line when the status has none.
    const bool started = c.fault.kind != Kind::SupplyRefused;
    if (!started) {
        for (const char* l : statusMessages(k))
            expected.push_back(r(l));
        if (expected.empty())
            expected.push_back({"Неожиданный ответ программатора: " + std::to_string(k), 'r'});
    } else {
        expected.push_back(a(firstLine(c.op)));
        if (c.fault.kind == Kind::PageRefused) {
            for (const char* l : statusMessages(k))
                expected.push_back(r(l));
            if (statusMessages(k).empty())
                expected.push_back({"Неожиданный ответ программатора: " + std::to_string(k), 'r'});
        } else if (c.fault.kind != Kind::Stop) {
            // Every stream fault except Stop logs the read error line.
            expected.push_back(r("Oшибка чтения!"));
        }
        // A page refusal ends without the interrupted line.
        if (c.fault.kind != Kind::PageRefused)
            expected.push_back(a("Операция прервана."));
    }
    EXPECT_EQ(logAfterStart(), expected);
    // After any fault the controls are enabled again, the stop flag is left set and the progress
    // bar is back at 0.
    EXPECT_TRUE(guardEnabled());
    EXPECT_TRUE(w->session().StopFlag);
    EXPECT_EQ(w->JvProgressBar1->value(), 0);
    // The supply-off command goes out at the end (an unplugged programmer cannot hear it).
    if (started && c.fault.kind != Kind::Unplug) {
        ASSERT_FALSE(model->commands().empty());
        EXPECT_EQ(model->commands().back().code, CmdPowerOff);
        EXPECT_EQ(model->supplyLevel(), 0);
    }

    // The image takes only the pages that came whole and in order.
    if (c.op == Op::Read && started) {
        // Pages before the fault page k came whole; with Stop, page k itself was read before the
        // stop, so StopAt191 keeps 192 pages from the chip and the rest as before.
        const int good = stopAt >= 0 ? stopAt + 1 : k;
        EXPECT_EQ(0, std::memcmp(buf.data(), chip.data(), size_t(good) * 256));
        EXPECT_TRUE(std::equal(buf.begin() + good * 256, buf.end(), before.begin() + good * 256));
    } else {
        // Verify, Program and a Read that never started leave the image as it was.
        EXPECT_EQ(buf, before);
    }
    // Apart from a page refusal, Program never sends a page-programming command after the fault.
    if (c.op == Op::Program && c.fault.kind != Kind::PageRefused) {
        for (auto& cmd : model->commands())
            EXPECT_NE(cmd.code, CmdPrgPage) << "nothing is programmed after a broken first pass";
    }
}

// Joins operation and fault name, for example Read_WrongPageAt191.
INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix, ::testing::ValuesIn(matrix()), [](const auto& info) {
    return std::string(opName(info.param.op)) + "_" + info.param.fault.name;
});

} // namespace
