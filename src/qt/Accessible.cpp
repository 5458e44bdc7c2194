/*
 * Exposes the log view and the hex editor to assistive tools through Qt's accessible text
 * interface. A factory, installed once, gives Qt a LogAccessible or a HexAccessible for widgets of
 * those two classes. Both build on TextBoundaries, which finds character, word, line and
 * whole-text ranges from just a length, text ranges and lineAround, and derives the before and
 * after queries from those ranges. The log's wrapper maps offsets to its line positions and
 * supports selection and editing. The hex editor's wrapper treats each row as one line of a fixed
 * stride and reports its cursor and selection, but ignores requests to change the selection.
 */
#include "qt/Accessible.h"

#include "qt/HexEditor.h"
#include "qt/LogView.h"

#include <QAccessibleWidget>
#include <QScrollBar>
#include <algorithm>

namespace {

// Both text views, the log and the hex editor, read as editable, multi-line, selectable text.
QAccessible::State textViewState(QAccessible::State s)
{
    s.editable = true;
    s.multiLine = true;
    s.selectableText = true;
    return s;
}

// The boundaries of Qt's text interface over a text known by its length, its ranges and the
// bounds of the line around an offset (lines are separated by '\n').
class TextBoundaries : public QAccessibleTextInterface {
protected:
    // [start, end) of the line holding offset, without its '\n'.
    virtual std::pair<int, int> lineAround(int offset) const = 0;

    // The underscore counts as part of a word, so a name like `page_size` is one word unit.
    static bool isWordChar(QChar c) { return c.isLetterOrNumber() || c == QLatin1Char('_'); }

    std::pair<int, int> unitAround(int offset, QAccessible::TextBoundaryType type) const
    {
        const int count = characterCount();
        // An offset equal to the length is kept, and there a character unit is empty ({count,
        // count}).
        offset = std::clamp(offset, 0, count);
        switch (type) {
        case QAccessible::CharBoundary:
            return {offset, std::min(offset + 1, count)};
        case QAccessible::WordBoundary: {
            // Words never cross a line. With "ab cd" starting at 10, offset 13 ('c') widens to
            // {13, 15}, while offset 12 (the space) gives the one-character unit {12, 13}.
            const auto [ls, le] = lineAround(offset);
            const QString line = text(ls, le);
            int s = offset - ls, e = offset - ls;
            if (s < line.size() && isWordChar(line.at(s))) {
                while (s > 0 && isWordChar(line.at(s - 1)))
                    --s;
                while (e < line.size() && isWordChar(line.at(e)))
                    ++e;
            } else {
                e = std::min<int>(s + 1, int(line.size()));
            }
            // A unit is at least one character long unless it starts at the very end of the text.
            // At the end of a line this makes the unit the '\n' itself.
            return {ls + s, std::max(ls + e, std::min(ls + s + 1, count))};
        }
        case QAccessible::NoBoundary:
            return {0, count};
        default: { // sentences, paragraphs and lines are the log's lines, each with its '\n'
            const auto [ls, le] = lineAround(offset);
            // The '\n' is included unless the line is the last one and has no '\n' within the
            // count.
            return {ls, std::min(le + 1, count)};
        }
        }
    }

public:
    QString textAtOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override
    {
        const auto [s, e] = unitAround(offset, type);
        *start = s;
        *end = e;
        return text(s, e);
    }
    QString textBeforeOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override
    {
        const auto [s, e] = unitAround(offset, type);
        Q_UNUSED(e);
        // A unit that starts at 0 has nothing before it, which is reported as start and end -1.
        if (s <= 0) {
            *start = *end = -1;
            return {};
        }
        // The unit holding the character just before this unit's start is the previous one. Its
        // end is clipped to `s` so that the two never overlap.
        const auto [ps, pe] = unitAround(s - 1, type);
        *start = ps;
        *end = std::min(pe, s);
        return text(*start, *end);
    }
    QString textAfterOffset(int offset, QAccessible::TextBoundaryType type, int* start, int* end) const override
    {
        const auto [s, e] = unitAround(offset, type);
        Q_UNUSED(s);
        // Nothing follows a unit that reaches the end of the text.
        if (e >= characterCount()) {
            *start = *end = -1;
            return {};
        }
        const auto [ns, ne] = unitAround(e, type);
        *start = ns;
        *end = ne;
        return text(ns, ne);
    }
    QString attributes(int offset, int* startOffset, int* endOffset) const override
    {
        *startOffset = *endOffset = offset;
        return {};
    }
    // Only the start is used: the cursor is moved there.
    void scrollToSubstring(int startIndex, int) override { setCursorPosition(startIndex); }
};

// ---------------------------------------------------------------------------------------------

class LogAccessible : public QAccessibleWidget, public TextBoundaries, public QAccessibleEditableTextInterface {
public:
    explicit LogAccessible(LogView* w) : QAccessibleWidget(w, QAccessible::EditableText) {}
    LogView* log() const { return static_cast<LogView*>(widget()); }

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        // The casts pick the right base subobject. This class inherits two interfaces besides the
        // widget, so `this` must be converted to the one asked for.
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        if (t == QAccessible::EditableTextInterface)
            return static_cast<QAccessibleEditableTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QAccessible::State state() const override { return textViewState(QAccessibleWidget::state()); }
    QString text(QAccessible::Text t) const override
    {
        if (t == QAccessible::Value)
            return log()->toPlainText();
        return QAccessibleWidget::text(t);
    }

    // Text
    int characterCount() const override { return log()->characterCount(); }
    QString text(int start, int end) const override { return log()->textRange(start, end); }
    std::pair<int, int> lineAround(int offset) const override
    {
        const LogView::Pos p = log()->posOf(offset);
        // The line's first offset is found by mapping the position's line with column 0 back to an
        // offset. The end excludes the '\n'.
        const int s = log()->offsetOf(LogView::Pos{p.line, 0});
        return {s, s + int(log()->lineText(p.line).size())};
    }
    int cursorPosition() const override { return log()->offsetOf(log()->caret()); }
    void setCursorPosition(int position) override { log()->setCaret(log()->posOf(position)); }
    int selectionCount() const override { return log()->anchor() != log()->caret() ? 1 : 0; }
    void selection(int index, int* start, int* end) const override
    {
        if (index != 0 || !selectionCount()) {
            *start = *end = 0;
            return;
        }
        const int a = log()->offsetOf(log()->anchor());
        const int c = log()->offsetOf(log()->caret());
        *start = std::min(a, c);
        *end = std::max(a, c);
    }
    void addSelection(int start, int end) override { setSelection(0, start, end); }
    // Placing the caret without extending puts the anchor on it too, as setSelection's first call
    // does, which leaves an empty selection.
    void removeSelection(int) override { log()->setCaret(log()->caret()); }
    void setSelection(int, int start, int end) override
    {
        // The first call moves both anchor and caret to `start`. The second, with `true`, moves
        // only the caret to `end`, so the selection spans the two.
        log()->setCaret(log()->posOf(start));
        log()->setCaret(log()->posOf(end), true);
    }
    QRect characterRect(int offset) const override
    {
        const QRect r = log()->characterRect(log()->posOf(offset));
        // An empty rectangle is passed through as it is. Any other rectangle is moved from
        // viewport coordinates to global screen coordinates.
        return r.isEmpty() ? r : QRect(log()->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        return log()->offsetAt(log()->viewport()->mapFromGlobal(point));
    }

    // Editing
    void deleteText(int start, int end) override { replaceText(start, end, QString()); }
    void insertText(int offset, const QString& text) override { replaceText(offset, offset, text); }
    void replaceText(int start, int end, const QString& text) override
    {
        // Every edit selects the range first, then removes it or inserts over it. An insert is an
        // empty range.
        setSelection(0, start, end);
        if (text.isEmpty())
            log()->removeSelectedText();
        else
            log()->insertText(text);
    }
};

// ---------------------------------------------------------------------------------------------

// The hex editor as text: one line per row, as HexEditor::rowText gives it; the offsets are
// worked out by its layout model (model/HexLayout.h).
class HexAccessible : public QAccessibleWidget, public TextBoundaries {
public:
    explicit HexAccessible(HexEditor* w) : QAccessibleWidget(w, QAccessible::EditableText) {}
    HexEditor* ed() const { return static_cast<HexEditor*>(widget()); }
    const kestro::HexLayout& layout() const { return ed()->layout(); }
    int stride() const { return layout().textStride(); }

    void* interface_cast(QAccessible::InterfaceType t) override
    {
        if (t == QAccessible::TextInterface)
            return static_cast<QAccessibleTextInterface*>(this);
        return QAccessibleWidget::interface_cast(t);
    }
    QAccessible::State state() const override { return textViewState(QAccessibleWidget::state()); }

    int characterCount() const override { return layout().textLength(); }
    QString text(int start, int end) const override
    {
        start = std::max(0, start);
        end = std::min(end, characterCount());
        QString out;
        // Each row takes `stride` offsets: its text plus '\n'. With stride 20, start 25 and end
        // 45, row 1 gives its characters from 5 onward and row 2 gives its first 5.
        for (int row = start / stride(); row * stride() < end; ++row) {
            QString line = ed()->rowText(row) + QLatin1Char('\n');
            const int base = row * stride();
            out += line.mid(std::max(0, start - base), end - std::max(start, base));
        }
        return out;
    }
    std::pair<int, int> lineAround(int offset) const override
    {
        // Offsets past the last row fall into the last row; with no rows, row 0 is used.
        const int row = std::min(offset / stride(), std::max(0, ed()->rowCount() - 1));
        return {row * stride(), row * stride() + int(ed()->rowText(row).size())};
    }
    int cursorPosition() const override
    {
        const bool chars = ed()->cursorInCharField();
        // In the hex field, a cursor on the second digit of a byte is one offset after the byte's
        // first digit.
        return layout().textOffsetOf(ed()->GetCursorPos(), chars) + (ed()->lowNibble() && !chars);
    }
    void setCursorPosition(int position) override
    {
        const int pos = layout().byteAtTextOffset(position);
        // An offset that maps to no byte (a negative result) leaves the cursor where it is.
        if (pos >= 0)
            ed()->setSelStart(pos);
    }
    int selectionCount() const override { return ed()->hasSelection() ? 1 : 0; }
    void selection(int index, int* start, int* end) const override
    {
        if (index != 0 || !ed()->hasSelection()) {
            *start = *end = 0;
            return;
        }
        const bool chars = ed()->cursorInCharField();
        *start = layout().textOffsetOf(ed()->selFirst(), chars);
        *end = layout().textOffsetOf(ed()->selLast(), chars) + (chars ? 1 : 2);
    }
    // The selection can be read through this interface but not changed; these requests do nothing.
    void addSelection(int, int) override {}
    void removeSelection(int) override {}
    void setSelection(int, int, int) override {}
    QRect characterRect(int offset) const override
    {
        bool chars = false;
        // The offset also tells which field it lies in, and that field's rectangle is the one
        // given.
        const int pos = layout().byteAtTextOffset(offset, &chars);
        if (pos < 0)
            return {};
        const QRect r = ed()->byteRect(pos, chars);
        return QRect(ed()->viewport()->mapToGlobal(r.topLeft()), r.size());
    }
    int offsetAtPoint(const QPoint& point) const override
    {
        const QPoint local = ed()->viewport()->mapFromGlobal(point);
        const int perRow = kestro::HexLayout::kBytesPerRow;
        const int top = ed()->topRow() * perRow;
        // One row beyond the visible ones is also searched, to cover a row that is partly shown,
        // but never past the data's end.
        const int last = std::min(ed()->dataSize(), top + (ed()->visibleRows() + 1) * perRow);
        for (int pos = top; pos < last; ++pos)
            for (bool chars : {false, true})
                if (ed()->byteRect(pos, chars).contains(local))
                    return layout().textOffsetOf(pos, chars);
        // A point over no byte of either field gives -1.
        return -1;
    }
};

QAccessibleInterface* factory(const QString& className, QObject* object)
{
    // Only widgets of the two known classes get an interface here. Anything else gets nullptr and
    // is left to Qt's other factories.
    if (!object || !object->isWidgetType())
        return nullptr;
    if (className == QLatin1String("LogView"))
        return new LogAccessible(static_cast<LogView*>(object));
    if (className == QLatin1String("HexEditor"))
        return new HexAccessible(static_cast<HexEditor*>(object));
    return nullptr;
}

} // namespace

void installAccessibleInterfaces()
{
    // The static flag keeps the factory from being installed twice when this is called more than
    // once.
    static bool done = false;
    if (done)
        return;
    done = true;
    QAccessible::installFactory(factory);
}
