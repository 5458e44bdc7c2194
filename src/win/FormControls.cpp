// The main window's controls: the tool bar with its pictures, the panels and splitters, the
// settings, the log, the hex editor, the progress bar and the status bar, and their layout.
#include "win/Form.h"

#include "win/hex/HexEditor.h"
#include "win/LogView.h"
#include "win/Resources.h"

#include <commctrl.h>

#include <algorithm>
#include <string>

namespace kestro::win {

LRESULT CALLBACK splitterProc(HWND h, UINT msg, WPARAM wp, LPARAM lp);

namespace {

const wchar_t* const PanelClass = L"KestroPanel";
const wchar_t* const SplitterClass = L"KestroSplitter";
constexpr int kMinPane = 200;  // neither neighbour of a splitter is dragged below this
// The settings' pane is kept wide enough for its labels (the widest ends at 225 in its panel,
// within two borders of two pixels each).
constexpr int kMinSettingsWidth = 225 + 2 * 2 + 2;
constexpr int kToolBarWidth = 91;
constexpr int kSplitter = 3;
constexpr int kStatusHeight = 19;
constexpr int kProgressHeight = 17;
constexpr int kSelectorHeight = 21;

// A panel passes its children's notifications on to the window, so that the window handles every
// control's events in one place.
LRESULT CALLBACK panelProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    switch (msg) {
    case WM_COMMAND:
    case WM_NOTIFY:
    case WM_MEASUREITEM:
    case WM_DRAWITEM:
        return SendMessageW(GetAncestor(h, GA_ROOT), msg, wp, lp);
    case WM_SETFONT: // kept for the children made later and for WM_GETFONT
        SetWindowLongPtrW(h, GWLP_USERDATA, LONG_PTR(wp));
        return 0;
    case WM_GETFONT:
        return LRESULT(GetWindowLongPtrW(h, GWLP_USERDATA));
    }
    return DefWindowProcW(h, msg, wp, lp);
}

struct SplitterState {
    TForm1* form;
    bool vertical; // a bar between left and right
    int grab = 0;
};

HWND child(const wchar_t* cls, const wchar_t* text, DWORD style, DWORD exStyle, HWND parent, int id = 0,
           void* param = nullptr)
{
    return CreateWindowExW(exStyle, cls, text, WS_CHILD | style, 0, 0, 0, 0, parent,
                           reinterpret_cast<HMENU>(INT_PTR(id)), GetModuleHandleW(nullptr), param);
}

void registerClasses()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    WNDCLASSW c{};
    c.lpfnWndProc = panelProc;
    c.hInstance = GetModuleHandleW(nullptr);
    c.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    c.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    c.lpszClassName = PanelClass;
    RegisterClassW(&c);
    c.lpfnWndProc = splitterProc;
    c.hCursor = nullptr; // by the bar's direction
    c.lpszClassName = SplitterClass;
    RegisterClassW(&c);
}

} // namespace

LRESULT CALLBACK splitterProc(HWND h, UINT msg, WPARAM wp, LPARAM lp)
{
    auto* s = reinterpret_cast<SplitterState*>(GetWindowLongPtrW(h, GWLP_USERDATA));
    switch (msg) {
    case WM_NCCREATE:
        SetWindowLongPtrW(h, GWLP_USERDATA,
                          reinterpret_cast<LONG_PTR>(reinterpret_cast<CREATESTRUCTW*>(lp)->lpCreateParams));
        break;
    case WM_SETCURSOR:
        SetCursor(LoadCursorW(nullptr, s && s->vertical ? IDC_SIZEWE : IDC_SIZENS));
        return TRUE;
    case WM_LBUTTONDOWN:
        SetCapture(h);
        s->grab = s->vertical ? short(LOWORD(lp)) : short(HIWORD(lp));
        return 0;
    case WM_MOUSEMOVE:
        if (GetCapture() == h) {
            POINT p{short(LOWORD(lp)), short(HIWORD(lp))};
            MapWindowPoints(h, GetParent(h), &p, 1);
            s->form->splitterMoved(h, (s->vertical ? p.x : p.y) - s->grab);
        }
        return 0;
    case WM_LBUTTONUP:
        ReleaseCapture();
        return 0;
    case WM_NCDESTROY:
        delete s;
        SetWindowLongPtrW(h, GWLP_USERDATA, 0);
        break;
    }
    return DefWindowProcW(h, msg, wp, lp);
}

void TForm1::createControls()
{
    registerClasses();
    const DWORD panelStyle = WS_VISIBLE | WS_CLIPCHILDREN;
    // In the order of the keyboard focus: the tool bar, Panel1 (the hex editor), Panel2 (the
    // settings, then the log), the progress bar.
    createToolBar();
    Panel1 = child(PanelClass, L"", panelStyle, WS_EX_CONTROLPARENT, hwnd_);
    MPHexEditor1 = HexEditor::create(Panel1, IdMPHexEditor1, 1, 1, 535, 578);
    MPHexEditor1->setAccessibleName(L"Образ памяти"); // as the Linux window names it
    MPHexEditor1->onSelectionChanged = [this] { guarded([this] { logic_->MPHexEditor1SelectionChanged(); }); };
    Panel2 = child(PanelClass, L"", panelStyle, WS_EX_CONTROLPARENT, hwnd_);
    Panel3 = child(PanelClass, L"", panelStyle, WS_EX_CONTROLPARENT | WS_EX_STATICEDGE, Panel2);
    createSettings();
    Edit = LogView::create(Panel2, IdEdit, 1, 1, 323, 368, logFont_);
    Splitter2 = child(SplitterClass, L"", WS_VISIBLE, 0, Panel2, 0, new SplitterState{this, false});
    JvProgressBar1 = child(PROGRESS_CLASSW, L"", WS_VISIBLE | PBS_SMOOTH, 0, hwnd_, IdJvProgressBar1);
    SendMessageW(JvProgressBar1, PBM_SETRANGE32, 0, 383);
    SendMessageW(JvProgressBar1, PBM_SETSTEP, 1, 0);
    setProgressState(pbsPaused);
    Splitter1 = child(SplitterClass, L"", WS_VISIBLE, 0, hwnd_, 0, new SplitterState{this, true});
    StatusBar1 = child(STATUSCLASSNAMEW, L"", WS_VISIBLE | SBARS_SIZEGRIP | CCS_NORESIZE | CCS_NOPARENTALIGN, 0,
                       hwnd_, IdStatusBar1);
    SendMessageW(StatusBar1, SB_SIMPLE, TRUE, 0);
    // The window's font on every control that has text (the log and the hex editor have theirs).
    for (HWND w : {StatusBar1, JvProgressBar1, Panel1, Panel2, Panel3, Label2, Label4, Label5, ComboV,
                   ComboBoxF, ComboBoxN, CheckBox})
        SendMessageW(w, WM_SETFONT, WPARAM(font_), FALSE);
    // A selector is 74 x 21 whatever the font makes of its field.
    // (Systems differ in what they add to the field's height: asked again until it fits.)
    for (HWND c : {ComboV, ComboBoxF, ComboBoxN}) {
        LRESULT field = SendMessageW(c, CB_GETITEMHEIGHT, WPARAM(-1), 0);
        for (int tries = 0; tries < 4 && field > 0; ++tries) {
            RECT r{};
            GetWindowRect(c, &r);
            if (r.bottom - r.top == kSelectorHeight)
                break;
            field += kSelectorHeight - (r.bottom - r.top);
            SendMessageW(c, CB_SETITEMHEIGHT, WPARAM(-1), field);
        }
    }
    layout();
}

void TForm1::createToolBar()
{
    ToolBar1 = child(TOOLBARCLASSNAMEW, nullptr,
                     WS_VISIBLE | WS_TABSTOP | WS_BORDER | TBSTYLE_FLAT | TBSTYLE_WRAPABLE | CCS_NORESIZE
                         | CCS_NOPARENTALIGN | CCS_NODIVIDER | CCS_ADJUSTABLE,
                     0, hwnd_, IdToolBar1);
    SendMessageW(ToolBar1, TB_BUTTONSTRUCTSIZE, sizeof(TBBUTTON), 0);
    SendMessageW(ToolBar1, WM_SETFONT, WPARAM(font_), FALSE);
    ImageList1 = ImageList_Create(32, 32, ILC_COLOR32 | ILC_MASK, 9, 0);
    for (int i = 0; i < 9; ++i) {
        auto icon = static_cast<HICON>(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IdiToolPicture0 + i),
                                                  IMAGE_ICON, 32, 32, LR_DEFAULTCOLOR));
        ImageList_AddIcon(ImageList1, icon);
        DestroyIcon(icon);
    }
    SendMessageW(ToolBar1, TB_SETIMAGELIST, 0, LPARAM(ImageList1));
    SendMessageW(ToolBar1, TB_SETBITMAPSIZE, 0, MAKELONG(32, 32));
    struct Button {
        int id;
        const wchar_t* caption;
        int picture;
        bool visible;
    };
    const Button buttons[] = {
        {IdToolButtonRd, L"Чтение", 7, true},     {IdToolButtonVer, L"Верификация", 8, true},
        {IdToolButtonPrg, L"Запись", 0, true},    {IdToolButtonPrg1, L"Запись 1", 1, false},
        {IdToolButtonOpn, L"Загрузить", 4, true}, {IdToolButtonSav, L"Сохранить", 5, true},
        {IdToolButtonTst, L"Тест", 3, false},     {IdToolButtonStop, L"Стоп", 6, true},
        {IdToolButtonEx, L"Выход", 2, true},
    };
    TBBUTTON tb[9]{};
    for (int i = 0; i < 9; ++i) {
        tb[i].iBitmap = buttons[i].picture;
        tb[i].idCommand = buttons[i].id;
        // One button a row: every button but the last wraps.
        tb[i].fsState = BYTE(TBSTATE_ENABLED | (i < 8 ? TBSTATE_WRAP : 0) | (buttons[i].visible ? 0 : TBSTATE_HIDDEN));
        tb[i].fsStyle = BTNS_BUTTON;
        tb[i].iString = reinterpret_cast<INT_PTR>(buttons[i].caption);
    }
    SendMessageW(ToolBar1, TB_ADDBUTTONSW, 9, LPARAM(tb));
    // Little padding: the longest caption, "Верификация" in the bold font, fits the 87 pixels.
    SendMessageW(ToolBar1, TB_SETPADDING, 0, MAKELPARAM(2, 6));
    SendMessageW(ToolBar1, TB_SETBUTTONSIZE, 0, MAKELONG(87, 52));
}

void TForm1::createSettings()
{
    // Each label stands right of its selector and comes just before it, so that a screen reader
    // names the selector by it; the keyboard focus goes ComboV, ComboBoxF, CheckBox, ComboBoxN.
    auto label = [&](const wchar_t* text, int x, int y, int w) {
        HWND l = child(WC_STATICW, text, WS_VISIBLE | SS_LEFT | SS_NOPREFIX, 0, Panel3);
        MoveWindow(l, x, y, w, 13, FALSE);
        return l;
    };
    auto combo = [&](int id, std::initializer_list<const wchar_t*> items, int current, int x, int y) {
        // Drawn by the window (drawSelectorItem): the selector's height is then the window's to
        // choose, not the font's.
        HWND c = child(WC_COMBOBOXW, L"",
                       WS_VISIBLE | WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS, 0,
                       Panel3, id);
        for (const wchar_t* item : items)
            SendMessageW(c, CB_ADDSTRING, 0, LPARAM(item));
        SendMessageW(c, CB_SETCURSEL, WPARAM(current), 0);
        MoveWindow(c, x, y, 74, 21 + 120, FALSE); // the list's height below the edit field
        return c;
    };
    Label2 = label(L"Напряжение чтения", 96, 44, 119);
    ComboV = combo(IdComboV, {L"2.7 B", L"3.6 B"}, 0, 16, 40);
    Label4 = label(L"Заполнение данными", 96, 68, 129);
    ComboBoxF = combo(IdComboBoxF, {L"0xFF", L"0x00"}, 1, 16, 64);
    CheckBox = child(WC_BUTTONW, L"Внутреннее HUcc", WS_TABSTOP | BS_AUTOCHECKBOX, 0, Panel3, IdCheckBox);
    MoveWindow(CheckBox, 16, 92, 133, 17, FALSE);
    Label5 = label(L"Номер микросхемы", 96, 20, 119);
    ComboBoxN = combo(IdComboBoxN, {L"1", L"2", L"3", L"4"}, 0, 16, 16);
}

void TForm1::layout()
{
    RECT c;
    GetClientRect(hwnd_, &c);
    const int w = c.right, h = c.bottom;
    const int mainH = std::max(0, h - kStatusHeight - kProgressHeight);
    MoveWindow(StatusBar1, 0, h - kStatusHeight, w, kStatusHeight, TRUE);
    MoveWindow(JvProgressBar1, 0, mainH, w, kProgressHeight, TRUE);
    MoveWindow(ToolBar1, w - kToolBarWidth, 0, kToolBarWidth, mainH, TRUE);
    // The hex editor's panel and the log keep their sizes; Panel2 and Panel3 take the rest.
    const int room = w - kToolBarWidth - kSplitter;
    panel1W_ = std::clamp(panel1W_, kMinPane, std::max(kMinPane, room - kMinSettingsWidth));
    MoveWindow(Panel1, 0, 0, panel1W_, mainH, TRUE);
    MoveWindow(MPHexEditor1->hwnd(), 1, 1, std::max(0, panel1W_ - 2), std::max(0, mainH - 2), TRUE);
    MoveWindow(Splitter1, panel1W_, 0, kSplitter, mainH, TRUE);
    const int p2w = std::max(0, room - panel1W_);
    MoveWindow(Panel2, panel1W_ + kSplitter, 0, p2w, mainH, TRUE);
    const int innerW = std::max(0, p2w - 2), innerH = std::max(0, mainH - 2);
    logH_ = std::clamp(logH_, kMinPane, std::max(kMinPane, innerH - kSplitter - kMinPane));
    MoveWindow(Edit->hwnd(), 1, 1, innerW, logH_, TRUE);
    MoveWindow(Splitter2, 1, 1 + logH_, innerW, kSplitter, TRUE);
    MoveWindow(Panel3, 1, 1 + logH_ + kSplitter, innerW, std::max(0, innerH - logH_ - kSplitter), TRUE);
    // Moved panels do not repaint what they hold, and the status bar would leave its size grip
    // where it was: everything is painted anew at the next paint.
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN);
}

SIZE TForm1::smallestOuterSize() const
{
    // Both neighbours of each splitter at their least, and the tool bar's buttons down to Exit.
    int toolBarH = 0;
    RECT b{};
    if (SendMessageW(ToolBar1, TB_GETRECT, WPARAM(IdToolButtonEx), LPARAM(&b)))
        toolBarH = b.bottom + 2 * GetSystemMetrics(SM_CYBORDER) + 2;
    const int mainH = std::max(toolBarH, 2 + kMinPane + kSplitter + kMinPane);
    RECT r{0, 0, kMinPane + kSplitter + kMinSettingsWidth + kToolBarWidth, mainH + kProgressHeight + kStatusHeight};
    AdjustWindowRectEx(&r, DWORD(GetWindowLongPtrW(hwnd_, GWL_STYLE)), FALSE,
                       DWORD(GetWindowLongPtrW(hwnd_, GWL_EXSTYLE)));
    return SIZE{r.right - r.left, r.bottom - r.top};
}

void TForm1::splitterMoved(HWND splitter, int pos)
{
    if (splitter == Splitter1)
        panel1W_ = pos;
    else
        logH_ = pos - 1;
    layout();
}

void TForm1::setProgressState(ProgressState s)
{
    progressState_ = s;
    SendMessageW(JvProgressBar1, PBM_SETSTATE, WPARAM(s == pbsPaused ? PBST_PAUSED : PBST_NORMAL), 0);
}

// The selectors' items, in the window's font: the chosen one in the field, the list's when open.
void TForm1::measureSelectorItem(MEASUREITEMSTRUCT& m) const
{
    HDC dc = GetDC(hwnd_);
    HGDIOBJ old = SelectObject(dc, font_);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    m.itemHeight = UINT(tm.tmHeight + 2);
}

void TForm1::drawSelectorItem(const DRAWITEMSTRUCT& d) const
{
    const bool selected = d.itemState & ODS_SELECTED;
    FillRect(d.hDC, &d.rcItem, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
    if (d.itemID != UINT(-1)) {
        const LRESULT n = SendMessageW(d.hwndItem, CB_GETLBTEXTLEN, d.itemID, 0);
        std::wstring text(size_t(std::max<LRESULT>(n, 0)) + 1, L'\0');
        if (n > 0)
            SendMessageW(d.hwndItem, CB_GETLBTEXT, d.itemID, LPARAM(text.data()));
        text.resize(size_t(std::max<LRESULT>(n, 0)));
        SetBkMode(d.hDC, TRANSPARENT);
        SetTextColor(d.hDC, GetSysColor((d.itemState & ODS_DISABLED) ? COLOR_GRAYTEXT
                                        : selected                    ? COLOR_HIGHLIGHTTEXT
                                                                      : COLOR_WINDOWTEXT));
        HGDIOBJ old = SelectObject(d.hDC, font_);
        RECT r = d.rcItem;
        r.left += 2;
        DrawTextW(d.hDC, text.c_str(), int(text.size()), &r, DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX);
        SelectObject(d.hDC, old);
    }
    if ((d.itemState & ODS_FOCUS) && !(d.itemState & ODS_NOFOCUSRECT))
        DrawFocusRect(d.hDC, &d.rcItem);
}

} // namespace kestro::win
