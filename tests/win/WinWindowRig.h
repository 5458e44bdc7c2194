// The real Win32 window on an in-process emulated programmer, driven by messages as the system
// delivers them: mouse clicks on the tool bar's buttons (sent, or posted so that they arrive at
// the next dispatch of pending messages), selector changes, keys. Boxes and file dialogs are
// answered by the test; the log is read from the log's document as the operator sees it.
#pragma once
#include "core/WinText.h"
#include "support/SeenLines.h"
#include "support/TestRig.h"
#include "win/Form.h"
#include "win/hex/HexEditor.h"
#include "win/LogView.h"

#include <commctrl.h>
#include <objbase.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestro::test {

inline std::string utf8(const std::u16string& s)
{
    return narrow(std::wstring(reinterpret_cast<const wchar_t*>(s.data()), s.size()));
}

struct Box {
    std::string caption, text;
    bool operator==(const Box&) const = default;
};
inline void PrintTo(const Box& b, std::ostream* os) { *os << "{" << b.caption << ": " << b.text << "}"; }

struct WinWindow : ::testing::Test {
    TestCatalog catalog;
    std::shared_ptr<sim::DeviceModel> model;
    std::vector<Box> boxes;
    std::unique_ptr<win::TForm1> w;
    std::string openName, saveName;
    std::function<void()> duringBox; // runs while a box is open, as the box's own loop would

    void open(bool programmer = true, int platformId = 2)
    {
        if (programmer && !model)
            model = catalog.addProgrammer(1);
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); // as kestro.exe does
        win::TForm1::Config c;
        c.platformId = platformId;
        c.catalog = &catalog;
        c.watchDevices = false;
        c.quitOnClose = false;
        c.showBox = [this](const std::string& caption, const std::string& text) {
            boxes.push_back({caption, text});
            if (duringBox)
                duringBox();
        };
        c.chooseOpenFile = [this] { return openName; };
        c.chooseSaveFile = [this] { return saveName; };
        w = std::make_unique<win::TForm1>(c);
        w->show();
        win::TForm1::dispatchPending();
    }
    void TearDown() override
    {
        w.reset();
        win::TForm1::dispatchPending();
    }

    SeenLines log() const
    {
        SeenLines out;
        const LogDocument& d = w->log().document();
        for (int i = 0; i < d.lineCount(); ++i) {
            const LogFormat f = d.formatAt(i, 0);
            const char c = f.autoColor ? 'a' : f.color == kLogRed ? 'r' : '?';
            out.push_back({utf8(d.lineText(i)), c});
        }
        return out;
    }
    SeenLines logAfterStart() const
    {
        SeenLines l = log();
        l.erase(l.begin(), l.begin() + std::min<size_t>(2, l.size()));
        return l;
    }

    // A tool-bar button's centre, in the tool bar.
    LPARAM buttonPoint(int id) const
    {
        RECT r{};
        SendMessageW(w->ToolBar1, TB_GETRECT, WPARAM(id), LPARAM(&r));
        return MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    }
    // A click, handled at once (the operation it starts runs inside it).
    void click(int id)
    {
        const LPARAM at = buttonPoint(id);
        SendMessageW(w->ToolBar1, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(w->ToolBar1, WM_LBUTTONUP, 0, at);
    }
    // A click queued as the window system queues one while the program is busy: it reaches the
    // button at the next dispatch of pending messages, and does something only if it is enabled.
    void postClick(int id)
    {
        const LPARAM at = buttonPoint(id);
        PostMessageW(w->ToolBar1, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(w->ToolBar1, WM_LBUTTONUP, 0, at);
    }
    bool buttonEnabled(int id) const { return SendMessageW(w->ToolBar1, TB_ISBUTTONENABLED, WPARAM(id), 0) != 0; }
    // A choice in a drop-down list, as the operator makes it: the selection, then its notice.
    void select(HWND combo, int index)
    {
        SendMessageW(combo, CB_SETCURSEL, WPARAM(index), 0);
        SendMessageW(GetParent(combo), WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(combo), CBN_SELCHANGE), LPARAM(combo));
    }
    bool guardEnabled() const
    {
        const bool buttons[] = {buttonEnabled(win::IdToolButtonPrg), buttonEnabled(win::IdToolButtonPrg1),
                                buttonEnabled(win::IdToolButtonVer), buttonEnabled(win::IdToolButtonRd),
                                buttonEnabled(win::IdToolButtonTst), IsWindowEnabled(w->ComboBoxN) != FALSE};
        bool all = true, none = true;
        for (bool b : buttons) {
            all = all && b;
            none = none && !b;
        }
        EXPECT_TRUE(all || none) << "the six guarded controls move together";
        return all;
    }
    int count(int code) const
    {
        int n = 0;
        for (auto& c : model->commands())
            n += c.code == code;
        return n;
    }
    std::string statusText() const
    {
        wchar_t buf[256]{};
        SendMessageW(w->StatusBar1, SB_GETTEXTW, 0, LPARAM(buf));
        return narrow(buf);
    }
    std::string windowText(HWND h) const
    {
        const int n = GetWindowTextLengthW(h);
        std::wstring s(size_t(n) + 1, L'\0');
        GetWindowTextW(h, s.data(), n + 1);
        s.resize(size_t(n));
        return narrow(s);
    }
};

} // namespace kestro::test
