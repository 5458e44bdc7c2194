// The operator log on Windows: a control of our own drawn from the shared log document
// (model/LogDocument) and its vertical layout (model/LogLayout). Appending a line costs no layout
// and no paint: only the lines on screen are measured and painted, at most once per display frame
// (model/FrameThrottle), and a new line is on screen within a frame. Lines wrap at the control's
// width. The operator can type into it, move the caret, select, cut, copy and paste; the
// program's lines always go to the end in their own formats. Its window text is the log's text
// (lines joined by CR LF), for screen readers and tests.
//
// Split by concern: LogView.cpp (writing, reading, frames, measuring, painting), LogViewInput.cpp
// (keys, mouse, editing, clipboard, the popup menu, the window text).
#pragma once
#include "model/FrameThrottle.h"
#include "model/LogDocument.h"
#include "model/LogLayout.h"

#include "win/common/Wheel_win.h"

#include <windows.h>
#include <oleacc.h>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestro::win {

class LogView final : private kestro::LogMetrics {
public:
    // The popup menu's one item.
    static constexpr int IdClearScreen = 1;

    static LogView* create(HWND parent, int controlId, int x, int y, int w, int h, HFONT font);
    static LogView* fromHwnd(HWND h);
    HWND hwnd() const { return hwnd_; }

    // A new last line, the whole of it in one text colour (autoColor: the system's window-text
    // colour); the caret rests at its start and the view scrolls to it. No event dispatch.
    void addColoredLine(const std::u16string& text, bool autoColor, kestro::LogRgb color);
    // A new last line in the base format; no scrolling.
    void addPlainLine(const std::u16string& text);
    // The bit rendering of a differing byte on the last line, then the end scrolled into view.
    void colorByte(uint8_t a, uint8_t b);
    // Clear Screen: removes all text and formats.
    void clear();

    const kestro::LogDocument& document() const { return doc_; }
    std::u16string text() const; // lines joined by CR LF (the window text)
    // The accessible object a screen reader gets (WM_GETOBJECT): a text named "Журнал" whose value
    // is the log's text. A new reference.
    IAccessible* accessibleObject();
    int bottomLine() const { return layout_.bottomLine(); }
    bool lastLineVisible();
    int framesPainted() const { return paints_; }
    double paintSeconds() const { return paintSeconds_; } // spent painting, all frames

    using Pos = kestro::LogPos;
    Pos caret() const { return caret_; }
    Pos anchor() const { return anchor_; }
    void setCaret(Pos p, bool extend = false);
    void insertText(const std::u16string& text); // replaces the selection; '\n' starts a line
    void removeSelectedText();
    std::u16string selectedText() const;
    void selectAll();

private:
    LogView() = default;
    static LRESULT CALLBACK proc(HWND h, UINT msg, WPARAM wp, LPARAM lp);
    LRESULT handle(UINT msg, WPARAM wp, LPARAM lp);

    // LogMetrics: measured at the control's width.
    double lineHeight(int line) const override;
    int rowCount(int line) const override;

    // Measuring (LogView.cpp): character widths per font, each shown line's row starts.
    int charWidth(char16_t c, bool bold) const;
    const std::vector<int>& rowsOf(int line) const;
    int textWidth() const;
    void checkWidth();
    int xOf(int line, int rowStart, int column) const;
    int columnAt(int line, int rowStart, int rowEnd, int x) const;
    Pos hitTest(int x, int y);
    bool caretPoint(POINT& at);

    // Frames.
    void lineChanged(int line);
    void linesChangedFrom(int line);
    void scheduleRepaint();
    void flush();
    void frameCost(int ms);
    void syncScrollBar();
    void paint(HDC dc, const RECT& area);
    void placeCaret();
    void ensureCaretVisible();

    // Input (LogViewInput.cpp).
    bool key(WPARAM vk);
    void character(wchar_t c);
    void mouse(UINT msg, int x, int y, WPARAM keys);
    void contextMenu(int x, int y);
    void scroll(int code);
    void copySelection() const;
    void paste();
    void replaceRange(Pos from, Pos to, const std::u16string& text, const kestro::LogFormat& f);
    Pos moveVertically(Pos p, int rows);
    bool hasSelection() const { return anchor_ != caret_; }

    HWND hwnd_ = nullptr;
    HFONT font_ = nullptr;
    HFONT bold_ = nullptr;
    int lineH_ = 13;
    int ascent_ = 10;
    kestro::LogDocument doc_;
    kestro::LogLayout layout_;
    kestro::FrameThrottle throttle_;
    Pos anchor_, caret_;
    bool selecting_ = false;
    WheelSteps wheel_;
    int preferredX_ = -1;
    bool focused_ = false;
    int paints_ = 0;
    double paintSeconds_ = 0;
    int64_t flushedAt_ = 0;
    int width_ = -1;
    mutable std::vector<int16_t> widths_[2];                    // per UTF-16 unit, -1 not yet measured
    mutable std::unordered_map<int, std::vector<int>> rows_;     // row starts of measured lines
};

} // namespace kestro::win
