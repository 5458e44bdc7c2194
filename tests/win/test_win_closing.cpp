// Closing the Win32 window at awkward moments: a close request (as `taskkill` posts it) handled in
// the dispatch of a load's or a save's log line, or while a load's box is open, takes the window
// away only once the load or save has ended; the end of the session (WM_QUERYENDSESSION, then
// WM_ENDSESSION from the system's thread) during a verify ends it as a Stop, with the supply off
// and the journal's line written before WM_ENDSESSION returns.
#include "WinWindowRig.h"

#include "image/ChipGeometry.h"
#include "link/Protocol.h"
#include "support/Files.h"

#include <atomic>
#include <thread>

namespace kestro::test {
namespace {

using namespace kestro::win;

// What a window held when it was taken away: watched from its WM_DESTROY.
struct AtDestroy {
    bool destroyed = false;
    std::function<void()> look;
};

LRESULT CALLBACK watchDestroy(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR data)
{
    if (msg == WM_DESTROY) {
        auto* seen = reinterpret_cast<AtDestroy*>(data);
        seen->destroyed = true;
        if (seen->look)
            seen->look();
    }
    return DefSubclassProc(h, msg, wp, lp);
}

struct Closing : WinWindow {
    AtDestroy editorGone;
    void watchEditor(std::function<void()> look)
    {
        editorGone.look = std::move(look);
        SetWindowSubclass(w->MPHexEditor1->hwnd(), watchDestroy, 1, DWORD_PTR(&editorGone));
    }
    std::vector<uint8_t> editorBytes(int n)
    {
        std::vector<uint8_t> b(static_cast<size_t>(n));
        w->MPHexEditor1->model().ReadBuffer(b.data(), 0, n);
        return b;
    }
};

TEST_F(Closing, ACloseDuringALoadsLogLineWaitsForTheLoad)
{
    ScratchDir dir;
    open();
    openName = (dir / "image.hex").string();
    writeFile(openName, ":0400000001020304F2\n:00000001FF\n");
    std::vector<uint8_t> held;
    watchEditor([&] { held = editorBytes(4); });
    PostMessageW(w->hwnd(), WM_CLOSE, 0, 0); // handled in the dispatch after "Загрузка файла ..."
    model->clearCommands();
    click(IdToolButtonOpn);
    EXPECT_FALSE(w->alive());
    ASSERT_TRUE(editorGone.destroyed);
    EXPECT_EQ(held, (std::vector<uint8_t>{1, 2, 3, 4})) << "the window went before the load had ended";
    EXPECT_EQ(w->logic().FileName, openName);
    ASSERT_FALSE(model->commands().empty());
    EXPECT_EQ(model->commands().back().code, CmdPowerOff);
}

TEST_F(Closing, ACloseWhileALoadsBoxIsOpenWaitsForTheLoad)
{
    ScratchDir dir;
    open();
    openName = (dir / "big.bin").string();
    writeFile(openName, std::string(MSize + 1, '\x11'));
    bool aliveInBox = false;
    duringBox = [&] {
        PostMessageW(w->hwnd(), WM_CLOSE, 0, 0);
        TForm1::dispatchPending(); // the box's own message loop
        aliveInBox = w->alive();
    };
    std::vector<uint8_t> held;
    watchEditor([&] { held = editorBytes(1); });
    click(IdToolButtonOpn);
    EXPECT_TRUE(aliveInBox) << "the window was destroyed under the open box";
    EXPECT_EQ(boxes, (std::vector<Box>{{"Ошибка", "Выход за пределы адресного пространства!"}}));
    EXPECT_FALSE(w->alive());
    EXPECT_EQ(held, std::vector<uint8_t>{0x11}) << "the editor shows what was loaded until the end";
}

TEST_F(Closing, ACloseDuringASavesLogLineWaitsForTheSave)
{
    ScratchDir dir;
    open();
    w->MPHexEditor1->model().WriteBuffer(reinterpret_cast<const uint8_t*>("\x55"), 0x10, 1);
    saveName = (dir / "out.bin").string();
    std::string savedWhenGone;
    watchEditor([&] { savedWhenGone = readFile(saveName); });
    PostMessageW(w->hwnd(), WM_CLOSE, 0, 0); // handled in the dispatch after "Сохранение файла ..."
    click(IdToolButtonSav);
    EXPECT_FALSE(w->alive());
    ASSERT_EQ(savedWhenGone.size(), size_t(MSize)) << "the window went before the file was written";
    EXPECT_EQ(savedWhenGone[0x10], '\x55');
    EXPECT_TRUE(boxes.empty());
}

// The system's end of the session, from another thread as the system sends it.
struct EndSeen {
    std::atomic<bool> queried{false};
    bool ended = false, running = true;
    int supply = -1;
    size_t journalLines = 0;
    SeenLines lines;
    WinWindow* rig = nullptr;
};

size_t journalLines(const Journal& j)
{
    std::string content, error;
    j.readAll(content, error);
    return size_t(std::count(content.begin(), content.end(), '\n'));
}

LRESULT CALLBACK watchEndSession(HWND h, UINT msg, WPARAM wp, LPARAM lp, UINT_PTR, DWORD_PTR data)
{
    auto* seen = reinterpret_cast<EndSeen*>(data);
    if (msg == WM_QUERYENDSESSION)
        seen->queried = true;
    if (msg == WM_ENDSESSION && wp)
        seen->lines = seen->rig->logAfterStart(); // the window may go while it answers
    const LRESULT r = DefSubclassProc(h, msg, wp, lp);
    if (msg == WM_ENDSESSION && wp) {
        // What holds the moment the window has answered: the process may end from here on.
        seen->ended = true;
        seen->running = seen->rig->w->session().operationRunning();
        seen->supply = seen->rig->model->supplyLevel();
        seen->journalLines = journalLines(*seen->rig->w->session().journal);
    }
    return r;
}

TEST_F(WinWindow, EndOfSessionDuringAVerifyStopsItBeforeWindowsEndsTheProcess)
{
    ScratchDir dir;
    _putenv_s("XDG_STATE_HOME", dir.path().string().c_str());
    _putenv_s("LOCALAPPDATA", dir.path().string().c_str());
    open();
    const size_t before = journalLines(*w->session().journal);
    EndSeen seen;
    seen.rig = this;
    SetWindowSubclass(w->hwnd(), watchEndSession, 2, DWORD_PTR(&seen));
    std::atomic<bool> done{false};
    std::thread system;
    const HWND h = w->hwnd();
    model->onStreamRead = [&](int page) {
        if (page == 5)
            system = std::thread([&, h] {
                DWORD_PTR answer = 0;
                SendMessageTimeoutW(h, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
                Sleep(100); // the system asks the other programs
                SendMessageTimeoutW(h, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 10000, &answer);
                done = true;
            });
        // The pass waits for the question to come (it comes at a dispatch of pending messages).
        for (int i = 0; page > 5 && !seen.queried && i < 2000; ++i)
            Sleep(1);
    };
    click(IdToolButtonVer);
    while (!done) { // the message loop of the application
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        TForm1::dispatchPending();
    }
    system.join();
    _putenv_s("XDG_STATE_HOME", "");
    _putenv_s("LOCALAPPDATA", "");
    ASSERT_TRUE(seen.ended);
    EXPECT_FALSE(seen.running) << "the verify still ran when the window let the session end";
    EXPECT_EQ(seen.supply, 0);
    EXPECT_EQ(seen.journalLines, before + 1);
    ASSERT_GE(seen.lines.size(), 2u);
    EXPECT_EQ(seen.lines[0], a("Верификация."));
    EXPECT_EQ(seen.lines.back(), a("Операция прервана."));
    EXPECT_LT(model->readsServed(), 2 + 1 + 384) << "the pass was stopped";
    EXPECT_FALSE(w->alive());
}

} // namespace
} // namespace kestro::test
