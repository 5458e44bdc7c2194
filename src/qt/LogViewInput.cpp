// The operator log as an editor: keys, the mouse, the operator's editing, the clipboard, the
// right-click menu and input methods.
#include "qt/LogView.h"

#include "qt/ModelText.h"

#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>

// ---------------------------------------------------------------------------------------------
// Editing

void LogView::replaceRange(Pos from, Pos to, const QString& text, const Format& f)
{
    // Queued announcements of the program's lines are sent first, so the reader's copy of the text
    // matches the document before this change is reported against it.
    flushAnnouncements();
    const bool tellIt = listening();
    // The removed text and its offset must be read before the document changes. They are only
    // computed when something listens, which saves copying large ranges.
    const QString removed = tellIt ? textRange(offsetOf(from), offsetOf(to)) : QString();
    const int at = tellIt ? offsetOf(from) : 0;
    from = doc_.clamp(from);
    // Anchor and caret both take the position that replace returns, so no selection survives an
    // edit.
    anchor_ = caret_ = doc_.replace(from, to, toU16(text), toModel(f));
    // Every layout from the first changed line down is dropped, because an inserted or removed
    // '\n' renumbers all the lines after it.
    linesChangedFrom(from.line);
    // The next Up or Down aims from the new caret instead of a column remembered from before the
    // edit.
    preferredX_ = -1;
    if (tellIt)
        announce(at, text, removed);
    scheduleRepaint();
}

void LogView::insertText(const QString& text)
{
    const Pos from = std::min(anchor_, caret_);
    // With a selection, the new text takes the format of the selection's first character. Without
    // one, doc_.typingFormat picks the format from the caret's place.
    const Format f = hasSelection() ? formatAt(from.line, from.column) : fromModel(doc_.typingFormat(caret_));
    replaceRange(from, std::max(anchor_, caret_), text, f);
    // The caret is announced after the text change, so the reader hears the edit first and the new
    // position second.
    caretMoved();
    ensureCaretVisible();
}

void LogView::removeSelectedText()
{
    if (!hasSelection())
        return;
    replaceRange(std::min(anchor_, caret_), std::max(anchor_, caret_), QString(), Format{});
    caretMoved();
    ensureCaretVisible();
}

void LogView::setCaret(Pos p, bool extend)
{
    // The requested place is clamped into the document, so callers may pass positions past a
    // line's end or past the last line.
    caret_ = doc_.clamp(p);
    if (!extend)
        anchor_ = caret_;
    preferredX_ = -1;
    caretMoved();
    ensureCaretVisible();
}

void LogView::caretMoved(bool now)
{
    // The blink restarts in its visible phase, so the caret never disappears right after a move.
    caretOn_ = true;
    scheduleRepaint();
    if (now)
        announceCaret();
}

// ---------------------------------------------------------------------------------------------
// Clipboard and menu

void LogView::copySelection(int mode) const
{
    if (hasSelection())
        QGuiApplication::clipboard()->setText(selectedText(), QClipboard::Mode(mode));
}

void LogView::paste()
{
    QString t = QGuiApplication::clipboard()->text();
    // CRLF is replaced before lone CRs, so "a\r\nb" becomes "a\nb" and not "a\n\nb".
    t.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    if (!t.isEmpty())
        insertText(t);
}

void LogView::contextMenuEvent(QContextMenuEvent* e)
{
    pm1->popup(e->globalPos());
    e->accept();
}

// ---------------------------------------------------------------------------------------------
// Keys: moving the caret (with Shift, selecting), typing, deleting, new lines, cut, copy and
// paste. Tab and Shift+Tab move the focus on; they never get here.

bool LogView::moveByKey(QKeyEvent* e)
{
    const int n = lineCount();
    const int lineLen = n ? doc_.lineLength(caret_.line) : 0;
    // Finds the neighbouring cursor place. Past a line's end it goes to the start of the next
    // line, and before a line's start to the end of the previous one. At either end of the
    // document, or when the log is empty, it returns the caret unchanged.
    auto step = [&](bool next, QTextLayout::CursorMode mode) {
        if (n == 0)
            return caret_;
        if (next) {
            if (caret_.column >= lineLen)
                return caret_.line + 1 < n ? Pos{caret_.line + 1, 0} : caret_;
            return Pos{caret_.line, layoutOf(caret_.line)->nextCursorPosition(caret_.column, mode)};
        }
        if (caret_.column == 0)
            return caret_.line > 0 ? Pos{caret_.line - 1, doc_.lineLength(caret_.line - 1)} : caret_;
        return Pos{caret_.line, layoutOf(caret_.line)->previousCursorPosition(caret_.column, mode)};
    };

    if (e->matches(QKeySequence::Delete) || e->key() == Qt::Key_Backspace) {
        if (hasSelection()) {
            removeSelectedText();
            return true;
        }
        // Delete steps forward and Backspace steps back, and the text between the two places is
        // removed. Backspace at the very start changes nothing, but the key is still consumed.
        const Pos other = step(e->matches(QKeySequence::Delete), QTextLayout::SkipCharacters);
        if (other != caret_) {
            replaceRange(std::min(other, caret_), std::max(other, caret_), QString(), Format{});
            caretMoved();
            ensureCaretVisible();
        }
        return true;
    }

    // The page is at least one row, so Page Up and Page Down still move before the scroll bar has
    // a page step.
    const int page = std::max(1, verticalScrollBar()->pageStep());
    struct Move { QKeySequence::StandardKey move, select; };
    const Move moves[] = {
        {QKeySequence::MoveToNextChar, QKeySequence::SelectNextChar},
        {QKeySequence::MoveToPreviousChar, QKeySequence::SelectPreviousChar},
        {QKeySequence::MoveToNextWord, QKeySequence::SelectNextWord},
        {QKeySequence::MoveToPreviousWord, QKeySequence::SelectPreviousWord},
        {QKeySequence::MoveToNextLine, QKeySequence::SelectNextLine},
        {QKeySequence::MoveToPreviousLine, QKeySequence::SelectPreviousLine},
        {QKeySequence::MoveToStartOfLine, QKeySequence::SelectStartOfLine},
        {QKeySequence::MoveToEndOfLine, QKeySequence::SelectEndOfLine},
        {QKeySequence::MoveToStartOfDocument, QKeySequence::SelectStartOfDocument},
        {QKeySequence::MoveToEndOfDocument, QKeySequence::SelectEndOfDocument},
        {QKeySequence::MoveToNextPage, QKeySequence::SelectNextPage},
        {QKeySequence::MoveToPreviousPage, QKeySequence::SelectPreviousPage},
    };
    for (const Move& m : moves) {
        // The select sequence is tested first: a key that matches it extends the selection from
        // the anchor, and one that matches only the move sequence collapses it.
        const bool extend = e->matches(m.select);
        if (!extend && !e->matches(m.move))
            continue;
        Pos to = caret_;
        bool vertical = false;
        switch (m.move) {
        case QKeySequence::MoveToNextChar: to = step(true, QTextLayout::SkipCharacters); break;
        case QKeySequence::MoveToPreviousChar: to = step(false, QTextLayout::SkipCharacters); break;
        case QKeySequence::MoveToNextWord: to = step(true, QTextLayout::SkipWords); break;
        case QKeySequence::MoveToPreviousWord: to = step(false, QTextLayout::SkipWords); break;
        case QKeySequence::MoveToNextLine: to = moveVertically(caret_, 1); vertical = true; break;
        case QKeySequence::MoveToPreviousLine: to = moveVertically(caret_, -1); vertical = true; break;
        case QKeySequence::MoveToStartOfLine: to = Pos{caret_.line, 0}; break;
        case QKeySequence::MoveToEndOfLine: to = Pos{caret_.line, lineLen}; break;
        case QKeySequence::MoveToStartOfDocument: to = Pos{}; break;
        case QKeySequence::MoveToEndOfDocument: to = doc_.end(); break;
        case QKeySequence::MoveToNextPage: to = moveVertically(caret_, page); vertical = true; break;
        case QKeySequence::MoveToPreviousPage: to = moveVertically(caret_, -page); vertical = true; break;
        default: break;
        }
        // setCaret resets preferredX_. For vertical moves, the value that moveVertically stored is
        // put back, so repeated Up or Down keeps aiming at the same x.
        const qreal keepX = preferredX_;
        setCaret(to, extend);
        if (vertical)
            preferredX_ = keepX; // set by moveVertically
        return true;
    }
    return false;
}

void LogView::keyPressEvent(QKeyEvent* e)
{
    if (e->matches(QKeySequence::Copy)) {
        copySelection(QClipboard::Clipboard);
        return;
    }
    if (e->matches(QKeySequence::Cut)) {
        copySelection(QClipboard::Clipboard);
        removeSelectedText();
        return;
    }
    if (e->matches(QKeySequence::Paste)) {
        paste();
        return;
    }
    if (e->matches(QKeySequence::SelectAll)) {
        selectAll();
        return;
    }
    if (moveByKey(e))
        return;
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
        insertText(QStringLiteral("\n"));
        return;
    }
    const QString text = e->text();
    // Ctrl without Alt means a shortcut, so its text is not typed. Ctrl+Alt combinations can still
    // produce printable characters and are typed.
    const bool ctrlOnly = (e->modifiers() & Qt::ControlModifier) && !(e->modifiers() & Qt::AltModifier);
    if (!text.isEmpty() && text.at(0).isPrint() && !ctrlOnly) {
        insertText(text);
        return;
    }
    e->ignore();
}

void LogView::inputMethodEvent(QInputMethodEvent* e)
{
    if (!e->commitString().isEmpty())
        insertText(e->commitString());
    e->accept();
}

QVariant LogView::inputMethodQuery(Qt::InputMethodQuery q) const
{
    switch (q) {
    case Qt::ImEnabled: return true;
    case Qt::ImCursorRectangle: return caretRect();
    case Qt::ImFont: return font();
    case Qt::ImCursorPosition: return caret_.column;
    // Input methods only see the caret's line as the surrounding text. When the anchor is on
    // another line, it is reported at the caret, so they see no selection.
    case Qt::ImAnchorPosition: return anchor_.line == caret_.line ? anchor_.column : caret_.column;
    case Qt::ImSurroundingText: return lineText(caret_.line);
    case Qt::ImCurrentSelection: return selectedText();
    case Qt::ImHints: return int(Qt::ImhMultiLine);
    default: return QAbstractScrollArea::inputMethodQuery(q);
    }
}

// ---------------------------------------------------------------------------------------------
// The mouse: a click places the caret, a drag selects (and scrolls beyond the view's edges)

void LogView::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    // A click moves the caret. With Shift held, the anchor stays put and the click extends the
    // selection.
    const Pos pos = hitTest(e->position().toPoint());
    caret_ = pos;
    if (!(e->modifiers() & Qt::ShiftModifier))
        anchor_ = pos;
    // The selection follows the pointer in mouseMoveEvent until the left button is released.
    selecting_ = true;
    preferredX_ = -1;
    restartBlink();
    caretMoved();
}

void LogView::mouseMoveEvent(QMouseEvent* e)
{
    if (!selecting_ || !(e->buttons() & Qt::LeftButton) || doc_.empty())
        return;
    QPoint p = e->position().toPoint();
    checkWidth();
    layout_.setViewHeight(viewport()->height());
    layout_.dragScroll(p.y(), lineCount(), *this);
    // dragScroll first scrolls the view when the pointer is beyond its top or bottom. The y is
    // then clamped into the viewport, so the caret lands on the line now shown at that edge.
    p.setY(std::clamp(p.y(), 0, std::max(0, viewport()->height() - 1)));
    caret_ = hitTest(p);
    caretMoved();
}

void LogView::mouseReleaseEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton) {
        e->ignore();
        return;
    }
    selecting_ = false;
    // On platforms with a primary selection, the finished drag selection is copied there as well
    // as shown.
    if (QGuiApplication::clipboard()->supportsSelection())
        copySelection(QClipboard::Selection);
}
