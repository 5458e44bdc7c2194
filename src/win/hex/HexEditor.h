// The hex editor as a Win32 control: a child window that draws the memory image from the hex
// editor's model (model/HexEditorModel) with the hex geometry (model/HexLayout), as the Qt widget
// does: the ruler, five-digit upper-case offsets, the hex field and the character field
// (Windows-1251), bytes changed by the operator in their colours, the cursor and the selection.
// Only the rows on screen are painted. Scroll bars, the mouse (click, Shift+click, drag), the keys
// and typing go to the model; Repaint is capped at one frame per display refresh
// (model/FrameThrottle) and the last request is never lost. The window text (WM_GETTEXT) is the
// text of the rows on screen, one line each (offset, bytes, characters), for screen readers, and
// so is the value of its accessible object (WM_GETOBJECT: a text field, win/common/TextAccessible_win.h).
//
// HexEditor.cpp holds the window class, messages, scrolling and input;
// HexEditorPaint.cpp the painting.
#pragma once
#include "model/FrameThrottle.h"
#include "model/HexEditorModel.h"
#include "model/HexLayout.h"

#include "win/common/Wheel_win.h"

#include <windows.h>

#include <functional>
#include <string>
#include <utility>

namespace kestro::win {

class HexEditor {
public:
    // The window class's name, registered once by create.
    static constexpr const wchar_t* kClassName = L"KestroHexEditor";

    // Registers the window class once; creates a child window (WS_CHILD | WS_VISIBLE |
    // WS_TABSTOP | WS_VSCROLL | WS_HSCROLL, with a sunken edge) with that control id. The view
    // lives as long as its window; destroying the window deletes it. nullptr when creation fails.
    static HexEditor* create(HWND parent, int controlId, int x, int y, int w, int h);
    // The view of a window made by create, or nullptr for any other window.
    static HexEditor* fromHwnd(HWND);

    HWND hwnd() const { return hwnd_; }
    kestro::HexEditorModel& model() { return model_; }
    const kestro::HexEditorModel& model() const { return model_; }
    const kestro::HexLayout& layout() const { return layout_; }

    // Redraws the rows on screen: at once when a frame's time has passed since the last paint,
    // else at the end of that frame (a timer); requests in between ride on that one.
    void Repaint();
    // Raised once for a run of cursor, selection and data changes, when the message loop next
    // dispatches the editor's messages.
    std::function<void()> onSelectionChanged;

    // The text of the rows on screen, lines ended by CR LF: what WM_GETTEXT gives.
    std::wstring visibleText() const;
    // The name of its accessible object, what a screen reader calls it (none at first: the label
    // beside it, if any, names it).
    void setAccessibleName(std::wstring name) { accessibleName_ = std::move(name); }
    // The horizontal scroll in pixels; where a byte's cell is drawn in the client area.
    int scrollX() const { return scrollX_; }
    RECT byteRect(int pos, bool charField) const;
    // The font's face name as created ("Liberation Mono" where it is installed, else "Courier New").
    const std::wstring& fontFace() const { return fontFace_; }

    HexEditor(const HexEditor&) = delete;
    HexEditor& operator=(const HexEditor&) = delete;

private:
    explicit HexEditor(HWND hwnd);
    ~HexEditor();
    static LRESULT CALLBACK windowProc(HWND, UINT, WPARAM, LPARAM);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

    void createFont();
    void syncScrollBars();      // ranges and positions from the model and the client size
    void revealCursorSideways();
    void onScroll(int bar, int code);
    bool onKey(WPARAM vk);
    void onMouse(UINT msg, WPARAM wp, LPARAM lp);
    void paint(HDC dc, const RECT& client);
    void paintNow();

    HWND hwnd_;
    HFONT font_ = nullptr;
    std::wstring fontFace_;
    std::wstring accessibleName_;
    kestro::HexEditorModel model_;
    kestro::HexLayout layout_;
    kestro::FrameThrottle throttle_;
    int scrollX_ = 0;
    bool syncing_ = false;
    WheelSteps wheel_;
};

} // namespace kestro::win
