// The operator log's painting: the lines on screen with the selection, the caret and its blink;
// what changes the look (size, font, palette, focus).
#include "qt/LogView.h"

#include <QApplication>
#include <QPainter>
#include <QTimerEvent>

namespace {

constexpr int kMargin = 2; // blank pixels left and right of the text

} // namespace

void LogView::paintEvent(QPaintEvent*)
{
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::WindowText));
    const std::vector<Shown> shown = shownLines();
    const Pos from = std::min(anchor_, caret_);
    const Pos to = std::max(anchor_, caret_);
    QTextCharFormat selFormat;
    selFormat.setBackground(palette().brush(QPalette::Highlight));
    selFormat.setForeground(palette().brush(QPalette::HighlightedText));
    for (const Shown& s : shown) {
        QList<QTextLayout::FormatRange> sel;
        if (hasSelection() && s.line >= from.line && s.line <= to.line) {
            const int start = s.line == from.line ? from.column : 0;
            const int end = s.line == to.line ? to.column : doc_.lineLength(s.line);
            // An empty range is skipped, such as a selection that ends at column 0 of its last
            // line.
            if (end > start)
                sel.append(QTextLayout::FormatRange{start, end - start, selFormat});
        }
        s.layout->draw(&p, QPointF(kMargin, s.top), sel);
        // The caret is drawn only in the blink's on phase and only while the view has focus, so a
        // focus change needs a repaint.
        if (s.line == caret_.line && caretOn_ && hasFocus())
            s.layout->drawCursor(&p, QPointF(kMargin, s.top), caret_.column, 1);
    }
    // Keep only the layouts of the lines on screen.
    if (!shown.empty()) {
        // Cached layouts for lines outside the first..last shown lines are dropped, which bounds
        // layouts_ to what is on screen.
        const int first = shown.front().line;
        const int last = shown.back().line;
        for (auto it = layouts_.begin(); it != layouts_.end();) {
            if (it->first < first || it->first > last)
                it = layouts_.erase(it);
            else
                ++it;
        }
    }
}

void LogView::resizeEvent(QResizeEvent* e)
{
    QAbstractScrollArea::resizeEvent(e);
    checkWidth();
    scheduleRepaint();
}

void LogView::changeEvent(QEvent* e)
{
    if (e->type() == QEvent::FontChange) {
        // A font change makes every cached layout stale, so they are invalidated before the
        // repaint. A palette change only needs a repaint.
        invalidateLayouts();
        scheduleRepaint();
    } else if (e->type() == QEvent::PaletteChange) {
        scheduleRepaint();
    }
    QAbstractScrollArea::changeEvent(e);
}

// The caret shows at once, then toggles every half flash time, so a whole on/off cycle takes the
// flash time. For example, 1000 ms toggles it every 500 ms. Without focus, or with a flash time of
// 0, the timer stops and the caret stays on.
void LogView::restartBlink()
{
    caretOn_ = true;
    const int flash = QApplication::cursorFlashTime();
    if (hasFocus() && flash > 0)
        blinkTimer_.start(flash / 2, this);
    else
        blinkTimer_.stop();
}

void LogView::timerEvent(QTimerEvent* e)
{
    if (e->timerId() != blinkTimer_.timerId()) {
        QAbstractScrollArea::timerEvent(e);
        return;
    }
    caretOn_ = !caretOn_;
    const QRect r = caretRect();
    // Only the caret's rectangle is repainted, widened by 2 px on each side to cover the drawn
    // cursor.
    if (!r.isEmpty())
        viewport()->update(r.adjusted(-2, 0, 2, 0));
}

void LogView::focusInEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusInEvent(e);
    restartBlink();
    scheduleRepaint();
}

void LogView::focusOutEvent(QFocusEvent* e)
{
    QAbstractScrollArea::focusOutEvent(e);
    // Stopping the blink and repainting removes the caret, since paintEvent draws it only with
    // focus.
    blinkTimer_.stop();
    scheduleRepaint();
}
