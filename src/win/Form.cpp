// The main window: creation and start-up, its messages, closing, and what the form's logic asks of
// the controls.
#include "win/Form.h"

#include "core/WinText.h"
#include "win/DeviceNotices.h"
#include "win/Dialogs.h"
#include "win/hex/HexEditor.h"
#include "win/LogView.h"
#include "win/Resources.h"

#include <commctrl.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace kestro::win {

namespace {

const wchar_t* const ClassName = L"TForm1";
constexpr int kClientWidth = 956, kClientHeight = 616;
constexpr UINT_PTR kBarFrameTimer = 1; // the progress bar's next frame

std::u16string u16(const std::string& s)
{
    const std::wstring w = widen(s);
    return std::u16string(reinterpret_cast<const char16_t*>(w.data()), w.size());
}

// 8 pt (11 pixels at 96 dpi), scaled to the screen's dots per inch. "MS Sans Serif" is a bitmap
// font without Cyrillic on many systems (Wine's among them): its letters came from another font at
// other widths, and its bold was no bold. Arial is on every Windows, with Cyrillic and a true bold,
// narrow enough for every tool-button caption to fit its tile, and the Linux window's face has its
// metrics (Liberation Sans, which Wine draws it with).
HFONT makeFont(bool bold)
{
    HDC dc = GetDC(nullptr);
    const int height = -MulDiv(8, GetDeviceCaps(dc, LOGPIXELSY), 72);
    ReleaseDC(nullptr, dc);
    return CreateFontW(height, 0, 0, 0, bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE, FALSE, RUSSIAN_CHARSET,
                       OUT_TT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, VARIABLE_PITCH | FF_SWISS, L"Arial");
}

} // namespace

int TForm1::hostPlatformId()
{
    OSVERSIONINFOW v{};
    v.dwOSVersionInfoSize = sizeof v;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    if (!GetVersionExW(&v))
        return -1;
#pragma GCC diagnostic pop
    return int(v.dwPlatformId);
}

void TForm1::dispatchPending(const bool* halt)
{
    MSG m;
    // PM_NOYIELD: an operation lets messages through after every line and page; an empty queue
    // must not cost it its time slice (Wine yields the processor on every empty look otherwise).
    while (!(halt && *halt) && PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE | PM_NOYIELD)) {
        if (m.message == WM_QUIT) {
            // The loop of the application ends it; here it is kept for that loop.
            PostQuitMessage(int(m.wParam));
            return;
        }
        HWND root = m.hwnd ? GetAncestor(m.hwnd, GA_ROOT) : nullptr;
        if (root && IsDialogMessageW(root, &m))
            continue;
        TranslateMessage(&m);
        DispatchMessageW(&m);
    }
}

TForm1::TForm1(Config config) : config_(std::move(config))
{
    static bool registered = false;
    if (!registered) {
        INITCOMMONCONTROLSEX icc{sizeof icc, ICC_BAR_CLASSES | ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES
                                                 | ICC_WIN95_CLASSES};
        InitCommonControlsEx(&icc);
        WNDCLASSEXW c{};
        c.cbSize = sizeof c;
        c.lpfnWndProc = wndProc;
        c.hInstance = GetModuleHandleW(nullptr);
        c.hIcon = LoadIconW(c.hInstance, MAKEINTRESOURCEW(IdiKestro));
        c.hIconSm = static_cast<HICON>(LoadImageW(c.hInstance, MAKEINTRESOURCEW(IdiKestro), IMAGE_ICON, 16, 16, 0));
        c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        c.lpszClassName = ClassName;
        RegisterClassExW(&c);
        registered = true;
    }
    font_ = makeFont(true);
    logFont_ = makeFont(false);
    logic_ = std::make_unique<FormLogic>(static_cast<FormView&>(*this), config_.catalog);

    // The outer size for a client area of 956 x 616, centred on the work area.
    const DWORD style = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN;
    RECT r{0, 0, kClientWidth, kClientHeight};
    AdjustWindowRectEx(&r, style, FALSE, WS_EX_CONTROLPARENT);
    RECT work{0, 0, 1024, 768};
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &work, 0);
    const int w = r.right - r.left, h = r.bottom - r.top;
    const int x = work.left + std::max(0, int(work.right - work.left - w) / 2);
    const int y = work.top + std::max(0, int(work.bottom - work.top - h) / 2);
    CreateWindowExW(WS_EX_CONTROLPARENT, ClassName, L"Kestro_Kelva", style, x, y, w, h, nullptr, nullptr,
                    GetModuleHandleW(nullptr), this);
    // Without a desktop to show windows on (no display), nothing can be created: said, not crashed on.
    if (!hwnd_)
        throw std::runtime_error("не удалось создать окно программы (ошибка Windows " + std::to_string(GetLastError()) + ")");
    SendMessageW(hwnd_, WM_SETFONT, WPARAM(font_), FALSE);
    createControls();
    if (!MPHexEditor1 || !Edit)
        throw std::runtime_error("не удалось создать элементы окна программы (ошибка Windows " + std::to_string(GetLastError()) + ")");
    const int platform = config_.platformId >= 0 ? config_.platformId : hostPlatformId();
    logic_->FormCreate(FormLogic::ntSupported(platform));
    SetFocus(MPHexEditor1->hwnd()); // the hex editor has the focus when the window opens
}

TForm1::TForm1() : TForm1(Config{}) {}

TForm1::~TForm1()
{
    notices_.reset();
    if (hwnd_) {
        config_.quitOnClose = false;
        closePending_ = false;
        DestroyWindow(hwnd_);
    }
    if (ImageList1)
        ImageList_Destroy(ImageList1);
    DeleteObject(font_);
    DeleteObject(logFont_);
}

void TForm1::show(int cmdShow)
{
    ShowWindow(hwnd_, cmdShow);
    UpdateWindow(hwnd_);
}

LRESULT CALLBACK TForm1::wndProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_NCCREATE) {
        auto* self = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams);
        self->hwnd_ = h;
        SetWindowLongPtrW(h, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    }
    auto* self = reinterpret_cast<TForm1*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    if (!self)
        return DefWindowProcW(h, msg, wp, lp);
    if (msg == WM_NCDESTROY) {
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        self->hwnd_ = nullptr;
        return DefWindowProcW(h, msg, wp, lp);
    }
    // No error leaves a handler: it ends in the default error box and the loop goes on. A close
    // asked for inside a handler (in the dispatch of a log line, in a box's own loop) is honoured
    // once the outermost handler has returned: nothing is destroyed under a running one.
    LRESULT result = 0;
    bool handled = false;
    ++self->handlerDepth_;
    self->guarded([&] {
        result = self->handle(msg, wp, lp);
        handled = true;
    });
    if (--self->handlerDepth_ == 0)
        self->afterHandler();
    return handled ? result : 0;
}

LRESULT TForm1::handle(UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_COMMAND:
        if (lp) // a control's; menus and accelerators have none
            onCommand(LOWORD(wp), HIWORD(wp));
        return 0;
    case WM_NOTIFY: {
        const auto* n = reinterpret_cast<const NMHDR*>(lp);
        // The tool bar may be customised at run time: every button may be moved or taken away.
        if (n->hwndFrom == ToolBar1 && (n->code == TBN_QUERYINSERT || n->code == TBN_QUERYDELETE))
            return TRUE;
        break;
    }
    case WM_TIMER:
        if (wp == kBarFrameTimer) {
            showProgressSteps();
            return 0;
        }
        break;
    case WM_SIZE:
        if (StatusBar1)
            layout();
        return 0;
    case WM_CLOSE:
        onClose();
        return 0;
    case WM_QUERYENDSESSION:
        onEndSession(false);
        return TRUE;
    case WM_ENDSESSION:
        if (wp)
            onEndSession(true);
        else
            sessionEnding_ = false; // the session goes on
        return 0;
    case WM_MEASUREITEM:
        if (reinterpret_cast<MEASUREITEMSTRUCT*>(lp)->CtlType == ODT_COMBOBOX) {
            measureSelectorItem(*reinterpret_cast<MEASUREITEMSTRUCT*>(lp));
            return TRUE;
        }
        break;
    case WM_DRAWITEM:
        if (reinterpret_cast<const DRAWITEMSTRUCT*>(lp)->CtlType == ODT_COMBOBOX) {
            drawSelectorItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lp));
            return TRUE;
        }
        break;
    case WM_GETMINMAXINFO: {
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        const SIZE least = smallestOuterSize();
        mm->ptMinTrackSize.x = least.cx;
        mm->ptMinTrackSize.y = least.cy;
        return 0;
    }
    case WM_DESTROY:
        closePending_ = false; // going already, however it was asked for
        notices_.reset();
        if (config_.quitOnClose)
            PostQuitMessage(0);
        return 0;
    case WM_DEVICECHANGE: {
        // WMDeviceChange: the notice, then the window's default handling.
        const DeviceNotices::Notice n = DeviceNotices::decode(wp);
        if (n.arrival || n.removal)
            logic_->deviceNotice(n.arrival, n.removal);
        break;
    }
    }
    return DefWindowProcW(hwnd_, msg, wp, lp);
}

void TForm1::onCommand(int id, int code)
{
    switch (id) {
    case IdToolButtonRd: guarded([this] { logic_->ToolButtonRdClick(); }); break;
    case IdToolButtonVer: guarded([this] { logic_->ToolButtonVerClick(); }); break;
    case IdToolButtonPrg: guarded([this] { logic_->ToolButtonPrgClick(); }); break;
    case IdToolButtonOpn: guarded([this] { logic_->ToolButtonOpnClick(); }); break;
    case IdToolButtonSav: guarded([this] { logic_->ToolButtonSavClick(); }); break;
    case IdToolButtonStop: guarded([this] { logic_->ToolButtonStopClick(); }); break;
    case IdToolButtonEx: guarded([this] { logic_->ToolButtonExClick(); }); break;
    case IdComboBoxF:
        if (code == CBN_SELCHANGE)
            guarded([this] { logic_->ComboBoxFChange(); });
        break;
    case IdComboBoxN:
        if (code == CBN_SELCHANGE)
            guarded([this] { logic_->ComboBoxNChange(); });
        break;
    default: break; // "Запись 1" and "Тест" do nothing
    }
}

bool TForm1::closeDue() const
{
    return closePending_ && hwnd_ && handlerDepth_ == 0 && !logic_->session().operationRunning();
}

// A close asked for while an operation runs: the supply went off at once and the operation was
// told to stop; the window goes when the operation has ended. One asked for inside a load or a
// save (or any other handler): when that handler has returned.
void TForm1::afterHandler()
{
    if (closeDue()) {
        closePending_ = false;
        DestroyWindow(hwnd_);
    }
}

void TForm1::onClose()
{
    // FormClose: the supply off; closing always goes on.
    logic_->FormClose();
    closePending_ = true;
    afterHandler();
}

// The session ends (logoff, shutdown): as a close. Asked first (WM_QUERYENDSESSION) while an
// operation runs, the operation is stopped there and then, and no more messages are let through
// until it has ended: the system's WM_ENDSESSION, after which the process may be ended at any
// moment, is taken only once the closing lines, the supply-off and the journal's line are out.
void TForm1::onEndSession(bool ending)
{
    const bool running = logic_->session().operationRunning();
    if (!ending && !running)
        return; // nothing to stop: the window answers yes and waits for the end itself
    sessionEnding_ = true;
    logic_->FormClose();
    if (ending)
        closePending_ = true;
}

void TForm1::dispatchEvents()
{
    // An operation stopped for the end of the session runs to its closing steps first.
    if (!logic_->session().operationRunning()) {
        dispatchPending();
        return;
    }
    if (!sessionEnding_)
        dispatchPending(&sessionEnding_); // not one message more once the session ends
}

void TForm1::closeWindow() { SendMessageW(hwnd_, WM_CLOSE, 0, 0); }

void TForm1::watchDevices()
{
    if (config_.watchDevices)
        notices_ = std::make_unique<DeviceNotices>(hwnd_);
}

// ---- FormView ----

void TForm1::logColored(const std::string& txt, kestro::LogColor col)
{
    Edit->addColoredLine(u16(txt), col == kestro::LogColor::WindowText, kestro::kLogRed);
}

void TForm1::logPlain(const std::string& txt) { Edit->addPlainLine(u16(txt)); }
void TForm1::logBits(uint8_t a, uint8_t b) { Edit->colorByte(a, b); }

void TForm1::progressStart(int max)
{
    KillTimer(hwnd_, kBarFrameTimer);
    barFrames_.done();
    barPending_ = 0;
    SendMessageW(JvProgressBar1, PBM_SETPOS, 0, 0);
    SendMessageW(JvProgressBar1, PBM_SETRANGE32, 0, max);
}

// The common control paints itself at every move (under Wine a millisecond and more), and a chip
// read steps every few tens of microseconds: the bar moves at most once a frame, by the steps
// made since; the first step after a pause at once, the last one at the end of its frame.
void TForm1::progressStep()
{
    ++barPending_;
    barFrames_.want([this] { showProgressSteps(); },
                    [this](int ms) { SetTimer(hwnd_, kBarFrameTimer, UINT(ms), nullptr); });
}

void TForm1::showProgressSteps()
{
    KillTimer(hwnd_, kBarFrameTimer);
    barFrames_.done();
    const int steps = barPending_;
    barPending_ = 0;
    if (steps > 0)
        SendMessageW(JvProgressBar1, PBM_DELTAPOS, WPARAM(steps), 0); // held at the range's end
    barFrames_.painted(FrameThrottle::nowMs());
}

void TForm1::progressFinish()
{
    KillTimer(hwnd_, kBarFrameTimer);
    barFrames_.done();
    barPending_ = 0;
    setProgressState(pbsNormal);
    SendMessageW(JvProgressBar1, PBM_SETPOS, 0, 0);
    setProgressState(pbsPaused);
}

void TForm1::setGuardedEnabled(bool enabled)
{
    for (int id : {IdToolButtonPrg, IdToolButtonPrg1, IdToolButtonVer, IdToolButtonRd, IdToolButtonTst})
        SendMessageW(ToolBar1, TB_ENABLEBUTTON, WPARAM(id), MAKELONG(enabled ? TRUE : FALSE, 0));
    EnableWindow(ComboBoxN, enabled);
}

int TForm1::editorDataSize() const { return MPHexEditor1->model().dataSize(); }
void TForm1::editorSetDataSize(int size) { MPHexEditor1->model().setDataSize(size); }

void TForm1::editorWrite(const uint8_t* data, int start, int count)
{
    MPHexEditor1->model().WriteBuffer(data, start, count);
    // Only the rows on screen are drawn: bytes written elsewhere (most pages of a chip read)
    // change nothing there until the view moves, which repaints anyway.
    if (MPHexEditor1->model().shown(start, count))
        MPHexEditor1->Repaint();
}

void TForm1::editorRead(uint8_t* data, int size) { MPHexEditor1->model().ReadBuffer(data, 0, size); }
bool TForm1::editorHasEdits() const { return MPHexEditor1->model().changedCount() > 0; }
void TForm1::editorSetSelStart(int pos) { MPHexEditor1->model().setSelStart(pos); }

std::string TForm1::editorCursorOffset()
{
    const HexEditorModel& m = MPHexEditor1->model();
    const std::u16string offset = m.GetOffsetString(m.GetCursorPos());
    return std::string(offset.begin(), offset.end()); // hex digits only
}

void TForm1::setStatusText(const std::string& text)
{
    SendMessageW(StatusBar1, SB_SETTEXTW, SB_SIMPLEID, LPARAM(widen(text).c_str()));
}

void TForm1::focusLog() { SetFocus(Edit->hwnd()); }
int TForm1::slotIndex() { return int(SendMessageW(ComboBoxN, CB_GETCURSEL, 0, 0)); }
int TForm1::voltageIndex() { return int(SendMessageW(ComboV, CB_GETCURSEL, 0, 0)); }
int TForm1::fillIndex() { return int(SendMessageW(ComboBoxF, CB_GETCURSEL, 0, 0)); }
bool TForm1::internalCommand() { return SendMessageW(CheckBox, BM_GETCHECK, 0, 0) == BST_CHECKED; }

void TForm1::showErrorBox(const std::string& caption, const std::string& text)
{
    if (config_.showBox) {
        config_.showBox(caption, text);
        return;
    }
    errorBox(IsWindowVisible(hwnd_) ? hwnd_ : nullptr, caption, text);
}

std::string TForm1::chooseOpenFile()
{
    return config_.chooseOpenFile ? config_.chooseOpenFile() : openFileDialog(hwnd_);
}

std::string TForm1::chooseSaveFile()
{
    return config_.chooseSaveFile ? config_.chooseSaveFile() : saveFileDialog(hwnd_);
}

} // namespace kestro::win
