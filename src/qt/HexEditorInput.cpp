// The hex editor's keys, typing (overwrite only, in either field) and mouse: Qt's events mapped
// onto the model's keys, characters and mouse (model/HexEditorModel).
#include "qt/HexEditor.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QResizeEvent>
#include <QScrollBar>

namespace {

// Maps a Qt key code to the model's navigation key, writes it to *k and returns true; for any
// other key it returns false and leaves *k untouched, so the caller goes on to try it as typing.
bool hexKeyOf(int qtKey, kestro::HexKey* k)
{
    using kestro::HexKey;
    switch (qtKey) {
    case Qt::Key_Left: *k = HexKey::Left; return true;
    case Qt::Key_Right: *k = HexKey::Right; return true;
    case Qt::Key_Up: *k = HexKey::Up; return true;
    case Qt::Key_Down: *k = HexKey::Down; return true;
    case Qt::Key_PageUp: *k = HexKey::PageUp; return true;
    case Qt::Key_PageDown: *k = HexKey::PageDown; return true;
    case Qt::Key_Home: *k = HexKey::Home; return true;
    case Qt::Key_End: *k = HexKey::End; return true;
    // Tab and Shift+Tab move the focus on (the window handles them before they get here);
    // Ctrl+Tab and Ctrl+Shift+Tab switch between the hex and the character field.
    case Qt::Key_Tab:
    case Qt::Key_Backtab: *k = HexKey::Tab; return true;
    default: return false;
    }
}

} // namespace

void HexEditor::keyPressEvent(QKeyEvent* e)
{
    // With no data, every key is ignored and passes on to the parent.
    if (dataSize() == 0) {
        e->ignore();
        return;
    }
    // Catches the scroll ranges and the model's visible row count up with the viewport before a
    // key moves the cursor or pages.
    syncScrollBars();
    const bool shift = e->modifiers() & Qt::ShiftModifier;
    const bool ctrl = e->modifiers() & Qt::ControlModifier;

    kestro::HexKey k;
    if (hexKeyOf(e->key(), &k)) {
        // A key the model does not act on is ignored, so the parent can still handle it.
        if (!model_.key(k, shift, ctrl)) {
            e->ignore();
            return;
        }
        syncView(true);
        // The accessible caret offset depends on which field holds the cursor, so a field switch
        // is announced here.
        if (k == kestro::HexKey::Tab)
            announceCursor();
        return;
    }

    const QString text = e->text();
    // Only a single character typed without Ctrl or Alt is offered to the model; if typeChar
    // refuses it, the event falls through to ignore like any other key.
    if (text.size() == 1 && !ctrl && !(e->modifiers() & Qt::AltModifier) && model_.typeChar(text.at(0).unicode())) {
        syncView(true);
        return;
    }
    e->ignore();
}

void HexEditor::mousePressEvent(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || dataSize() == 0)
        return;
    const QPoint p = e->position().toPoint();
    const bool chars = layout_.inCharField(p.x(), horizontalScrollBar()->value());
    const int pos = hitTest(p, chars, false);
    // A press outside every byte (a negative result from the unclamped hit test) leaves the cursor
    // and the selection alone.
    if (pos < 0)
        return;
    syncScrollBars();
    model_.mousePress(pos, chars, e->modifiers() & Qt::ShiftModifier);
    syncView(true);
}

void HexEditor::mouseMoveEvent(QMouseEvent* e)
{
    if (!model_.dragging() || !(e->buttons() & Qt::LeftButton) || dataSize() == 0)
        return;
    syncScrollBars();
    // The hit test clamps here, so dragging past the rows still yields a position in the cursor's
    // current field; an unchanged position skips the model call and the redraw.
    const int pos = hitTest(e->position().toPoint(), cursorInCharField(), true);
    if (pos == GetCursorPos())
        return;
    model_.mouseDrag(pos);
    syncView(true);
}

void HexEditor::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    // The base class resizes the viewport first, so the new ranges are worked out from its new
    // size.
    updateScrollBar();
}

void HexEditor::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    // The cursor frame's colour depends on focus, so the view is repainted.
    viewport()->update();
}

void HexEditor::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    // Losing focus ends any drag in progress.
    model_.mouseRelease();
    viewport()->update();
}
