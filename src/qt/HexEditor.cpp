// The hex editor: construction, the data binding (WriteBuffer, ReadBuffer), frames, the cursor's
// place and scrolling, the rows as text.
#include "qt/HexEditor.h"

#include "qt/Accessible.h"
#include "qt/ModelText.h"
#include "model/CodePage1251.h"

#include <QAbstractEventDispatcher>
#include <QAccessible>
#include <QFontMetricsF>
#include <QScrollBar>
#include <QtMath>


using kestro::HexLayout;


QChar HexEditor::displayChar(uint8_t b)
{
    return QChar(kestro::cp1251Display(b));
}

HexEditor::HexEditor(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    installAccessibleInterfaces();
    // A monospace face with Courier New's metrics, 12 pixels: a whole row, offset, 16 bytes and
    // their 16 characters, fits the editor at the window's default size.
    QFont f;
    f.setFamilies({QStringLiteral("Liberation Mono"), QStringLiteral("Courier New"),
                   QStringLiteral("DejaVu Sans Mono")});
    f.setStyleHint(QFont::Monospace);
    f.setFixedPitch(true);
    f.setPixelSize(12);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    setFont(f);
    setFocusPolicy(Qt::StrongFocus);
    viewport()->setCursor(Qt::IBeamCursor);
    viewport()->setAutoFillBackground(false);
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);

    // The notice comes when the event loop next turns: at the start of its next round, a look
    // at the events during an operation or the idle loop's next wait. A chip read owes one a
    // page; a timer of its own, started and removed each time, cost a fifth of the read's own
    // time, and a posted event would wake the loop through the kernel.
    if (QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance()) {
        connect(loop, &QAbstractEventDispatcher::awake, this, [this] { model_.deliverNotice(); });
        connect(loop, &QAbstractEventDispatcher::aboutToBlock, this, [this] { model_.deliverNotice(); });
    }
    model_.onSelectionChanged = [this] {
        announceCursor();
        emit selectionChanged();
    };
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int v) { model_.setTopRow(v); });


    verticalScrollBar()->setSingleStep(1);
    computeLayout();
    updateScrollBar();
}

void HexEditor::computeLayout()
{
    const QFontMetricsF fm(font());
    // The width of one character as the text layout places a long run of them.
    layout_.setMetrics(fm.horizontalAdvance(QString(64, QLatin1Char('0'))) / 64.0, qCeil(fm.height()) + 1,
                       qCeil(fm.ascent()));
    layout_.setDataSize(dataSize());
    glyphs_.setFont(font());
}

int HexEditor::rowCount() const { return layout_.rowCount(); }

int HexEditor::topRow() const { return verticalScrollBar()->value(); }

int HexEditor::visibleRows() const { return layout_.visibleRows(viewport()->height()); }

int HexEditor::contentWidth() const { return qCeil(layout_.contentWidth()); }

void HexEditor::updateScrollBar()
{
    QScrollBar* v = verticalScrollBar();
    const int vis = visibleRows();
    v->setRange(0, std::max(0, rowCount() - vis));
    v->setPageStep(vis);

    QScrollBar* hb = horizontalScrollBar();
    const int w = viewport()->width();
    hb->setRange(0, std::max(0, contentWidth() - w));
    hb->setPageStep(std::max(1, w));
    hb->setSingleStep(std::max(1, qRound(layout_.charWidth())));
    model_.setVisibleRows(vis);
    rangeRows_ = vis;
    rangeWidth_ = w;
}

void HexEditor::syncScrollBars()
{
    // The viewport of a hidden editor changes its size without a resize event reaching us (and
    // setting the ranges may itself show or hide a scroll bar): catch up before relying on them.
    for (int i = 0; i < 3 && (visibleRows() != rangeRows_ || viewport()->width() != rangeWidth_); ++i)
        updateScrollBar();
}

// ---------------------------------------------------------------------------------------------
// The data

void HexEditor::setDataSize(int size)
{
    model_.setDataSize(size);
    computeLayout();
    updateScrollBar();
    verticalScrollBar()->setValue(0);
    viewport()->update();
}

void HexEditor::WriteBuffer(const uint8_t* src, int start, int count)
{
    model_.WriteBuffer(src, start, count);
}

// ---------------------------------------------------------------------------------------------
// Frames: a repaint on request at once when a frame's time has passed since the last one, else
// at the end of that frame

void HexEditor::Repaint() { frames_.request(); }

// ---------------------------------------------------------------------------------------------
// The cursor's place and scrolling

void HexEditor::setSelStart(int pos)
{
    syncScrollBars();
    model_.setSelStart(pos);
    syncView(false);
}

void HexEditor::syncView(bool revealCursor)
{
    verticalScrollBar()->setValue(model_.topRow());
    if (revealCursor) {
        // Sideways: bring the cursor's cell into view when the field is scrolled aside.
        QScrollBar* hb = horizontalScrollBar();
        hb->setValue(layout_.scrollXShowing(model_.GetCursorPos(), model_.cursorInCharField(), hb->value(),
                                            viewport()->width()));
    }
    viewport()->update();
}

QRect HexEditor::byteRect(int pos, bool charField) const
{
    const kestro::CellRect r = layout_.cell(pos, charField, topRow(), horizontalScrollBar()->value());
    return QRectF(r.x, r.y, r.width, r.height).toAlignedRect();
}

int HexEditor::hitTest(const QPoint& p, bool charField, bool clamp) const
{
    return layout_.hitTest(p.x(), p.y(), topRow(), horizontalScrollBar()->value(), charField, clamp);
}

// ---------------------------------------------------------------------------------------------
// The rows as text

QString HexEditor::GetOffsetString(int pos) const
{
    return toQString(layout_.offsetString(pos));
}

QString HexEditor::rowText(int row) const
{
    return toQString(layout_.rowText(row, model_.data()));
}

void HexEditor::announceCursor()
{
    if (!QAccessible::isActive())
        return;
    const bool chars = model_.cursorInCharField();
    const int offset = layout_.textOffsetOf(model_.GetCursorPos(), chars) + (model_.lowNibble() && !chars);
    QAccessibleTextCursorEvent ev(this, offset);
    QAccessible::updateAccessibility(&ev);
}
