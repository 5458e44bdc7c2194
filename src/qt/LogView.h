// The operator log: lines of text, each character with its text colour (automatic or explicit),
// background (none or explicit) and weight. Appending is O(1) per line; only the lines on screen
// are laid out and painted, and a repaint never happens more than once per display frame, while a
// new line is on screen within a frame. Lines wrap at the widget's width.
// The operator can type into it and edit what is there (a caret, the selection, cut, copy,
// paste); the program's lines always go to the end, in their own formats.
//
// A Qt view over the plain C++ models: the text and its formats (model/LogDocument), the vertical
// layout (model/LogLayout), the frame throttle (model/FrameThrottle). Its code is split by concern:
// LogView.cpp (writing, reading, frames), LogViewLayout.cpp (text layouts and geometry),
// LogViewPaint.cpp (painting, the caret's blink), LogViewInput.cpp (keys, mouse, editing,
// clipboard, menu), LogViewAnnounce.cpp (what a screen reader is told; the interface itself is
// in Accessible.cpp).
#pragma once
#include "model/FrameThrottle.h"
#include "model/LogDocument.h"
#include "model/LogLayout.h"

#include <QAbstractScrollArea>
#include <QBasicTimer>
#include <QColor>
#include <QString>
#include <QTextLayout>
#include <QTimer>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

class QAccessibleEvent;
class QMenu;
class QAction;

class LogView : public QAbstractScrollArea, private kestro::LogMetrics {
    Q_OBJECT
public:
    explicit LogView(QWidget* parent = nullptr);

    struct Format {
        bool autoColor = true;    // the system's window-text colour
        QColor color;             // when !autoColor
        bool hasBackground = false;
        QColor background;
        bool bold = false;
        bool operator==(const Format&) const = default;
    };

    // A new last line, the whole of it in one text colour (invalid QColor = automatic colour);
    // the caret rests at its start and the view scrolls so that it is visible. No event dispatch.
    void addColoredLine(const QString& text, const QColor& color);
    // A new last line in the base format; no scrolling.
    void addPlainLine(const QString& text);
    // Appends " " and the eight bits of a (most significant first) to the last line, all bold;
    // a bit that is 1 in b and 0 in a gets a red background, a bit that is 0 in b and 1 in a red
    // text; then scrolls the end into view.
    void colorByte(uint8_t a, uint8_t b);
    // Removes all text and formats (the popup item "Clear Screen").
    void clear();

    int lineCount() const { return doc_.lineCount(); }
    QString lineText(int line) const;
    Format formatAt(int line, int column) const;
    QString toPlainText() const; // lines joined with '\n'
    bool lastLineVisible() const;
    // The scroll position: the line shown at the bottom of the view (see model/LogLayout.h).
    int bottomLine() const { return layout_.bottomLine(); }
    // The operator's selection (mouse drag, Ctrl+A) as plain text, lines joined with '\n'.
    QString selectedText() const;
    void selectAll();

    // The caret: a line and a column in it (0 = before the first character).
    using Pos = kestro::LogPos;
    Pos caret() const { return caret_; }
    Pos anchor() const { return anchor_; }
    // Moves the caret (extend: the selection runs from the anchor to it) and scrolls to it.
    void setCaret(Pos p, bool extend = false);
    // What the operator types: replaces the selection, a '\n' starts a new line. The text takes
    // the format of the character before the caret.
    void insertText(const QString& text);
    // Removes the selected text, if any.
    void removeSelectedText();

    // The text as one string of characters, lines joined by '\n', for accessibility.
    int characterCount() const { return doc_.characterCount(); }
    int offsetOf(Pos p) const { return doc_.offsetOf(p); }
    Pos posOf(int offset) const { return doc_.posOf(offset); }
    QString textRange(int start, int end) const;
    QString textBetween(Pos from, Pos to) const; // the text from one place to a later one
    QRect caretRect() const; // in viewport coordinates; empty when the caret line is not shown
    QRect characterRect(Pos p) const;
    int offsetAt(const QPoint& viewportPos) const; // -1 above the text

    // Whether an assistive technology listens for changes, and how it is told of them (Qt's
    // accessibility by default).
    static bool (*listening)();
    static void (*tell)(QAccessibleEvent*);

    QMenu* pm1 = nullptr;
    QAction* mniClearScreen1 = nullptr;

protected:
    void paintEvent(QPaintEvent*) override;
    void resizeEvent(QResizeEvent*) override;
    void contextMenuEvent(QContextMenuEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void timerEvent(QTimerEvent*) override;
    void inputMethodEvent(QInputMethodEvent*) override;
    QVariant inputMethodQuery(Qt::InputMethodQuery) const override;

private:
    // implementation-defined members follow
    void mouseReleaseEvent(QMouseEvent*) override;
    void scrollContentsBy(int dx, int dy) override;
    void changeEvent(QEvent*) override;

    struct Shown { int line; qreal top; QTextLayout* layout; };
    static kestro::LogFormat toModel(const Format& f);
    static Format fromModel(const kestro::LogFormat& f);

    // Editing: ranges of whole lines change, the layouts after them are dropped.
    void replaceRange(Pos from, Pos to, const QString& text, const Format& f);
    Pos moveVertically(Pos p, int rows) const;
    void ensureCaretVisible();
    void caretMoved(bool announceNow = true);
    void restartBlink();
    bool hasSelection() const { return anchor_ != caret_; }
    void copySelection(int mode) const;
    void paste();
    bool moveByKey(QKeyEvent* e);

    // What a screen reader is told (LogViewAnnounce.cpp).
    void announce(int offset, const QString& inserted, const QString& removed);
    void queueAnnouncement(int offset, const QString& inserted);
    void flushAnnouncements();
    void announceCaret();
    int pendingAt_ = 0;
    QString pendingInserted_;

    // Frames.
    void lineChanged(int line);
    void linesChangedFrom(int line);
    void scheduleRepaint();
    void flush();
    void syncScrollBar();

    // Text layouts of the lines on screen (LogViewLayout.cpp); they measure for the layout.
    void invalidateLayouts();
    void checkWidth() const;
    QTextLayout* layoutOf(int line) const;
    double lineHeight(int line) const override;
    int rowCount(int line) const override;
    std::vector<Shown> shownLines() const;
    Pos hitTest(const QPoint& p) const;

    kestro::LogDocument doc_;
    kestro::LogLayout layout_; // the scroll position and the heights of the first screenful
    Pos anchor_, caret_;       // the selection, from anchor_ to caret_
    bool syncing_ = false;
    bool selecting_ = false;
    qreal preferredX_ = -1; // where Up and Down aim, kept while they repeat
    bool caretOn_ = true;   // the blink phase
    QBasicTimer blinkTimer_;

    mutable std::unordered_map<int, std::unique_ptr<QTextLayout>> layouts_; // lines on screen
    mutable int layoutWidth_ = -1;

    QTimer repaintTimer_;
    kestro::FrameThrottle throttle_;
};
