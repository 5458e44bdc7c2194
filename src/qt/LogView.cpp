// The operator log: construction, the program's writes, reading, and frames.
#include "qt/LogView.h"

#include "qt/Accessible.h"
#include "qt/ModelText.h"

#include <QAccessible>
#include <QAction>
#include <QFontDatabase>
#include <QMenu>
#include <QScrollBar>
#include <algorithm>

using kestro::LogFormat;

bool (*LogView::listening)() = &QAccessible::isActive;
void (*LogView::tell)(QAccessibleEvent*) = &QAccessible::updateAccessibility;

LogView::LogView(QWidget* parent)
    : QAbstractScrollArea(parent)
{
    installAccessibleInterfaces();
    // The system's sans font at 8 pt, regular, whatever the window around it uses.
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    f.setStyleHint(QFont::SansSerif);
    f.setPointSize(8);
    f.setWeight(QFont::Normal);
    f.setItalic(false);
    setFont(f);

    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_InputMethodEnabled);
    viewport()->setBackgroundRole(QPalette::Base);
    viewport()->setAutoFillBackground(true);
    viewport()->setCursor(Qt::IBeamCursor);
    verticalScrollBar()->setRange(0, 0);
    verticalScrollBar()->setSingleStep(1);

    pm1 = new QMenu(this);
    pm1->setObjectName(QStringLiteral("pm1"));
    mniClearScreen1 = pm1->addAction(QStringLiteral("Clear Screen"));
    mniClearScreen1->setObjectName(QStringLiteral("mniClearScreen1"));
    connect(mniClearScreen1, &QAction::triggered, this, [this] { clear(); });

    repaintTimer_.setSingleShot(true);
    connect(&repaintTimer_, &QTimer::timeout, this, &LogView::flush);
}

// ---------------------------------------------------------------------------------------------
// Formats: the view's QColor on one side, the model's 0xAARRGGBB on the other

LogFormat LogView::toModel(const Format& f)
{
    LogFormat m;
    m.autoColor = f.autoColor || !f.color.isValid();
    if (!m.autoColor)
        m.color = f.color.rgba();
    m.hasBackground = f.hasBackground && f.background.isValid();
    if (m.hasBackground)
        m.background = f.background.rgba();
    m.bold = f.bold;
    return m;
}

LogView::Format LogView::fromModel(const LogFormat& m)
{
    Format f;
    f.autoColor = m.autoColor;
    if (!f.autoColor)
        f.color = QColor::fromRgba(m.color);
    f.hasBackground = m.hasBackground;
    if (f.hasBackground)
        f.background = QColor::fromRgba(m.background);
    f.bold = m.bold;
    return f;
}

// ---------------------------------------------------------------------------------------------
// Writing

void LogView::addColoredLine(const QString& text, const QColor& color)
{
    LogFormat f;
    if (color.isValid()) {
        f.autoColor = false;
        f.color = color.rgba();
    }
    doc_.appendLine(toU16(text), f);
    const int line = lineCount() - 1;
    lineChanged(line);
    // The caret rests at the start of the new line, scrolled into view.
    anchor_ = caret_ = Pos{line, 0};
    layout_.setBottomLine(line);
    if (listening())
        queueAnnouncement(offsetOf(caret_) - (line > 0), line > 0 ? QLatin1Char('\n') + text : text);
    caretMoved(false);
}

void LogView::addPlainLine(const QString& text)
{
    doc_.appendLine(toU16(text));
    const int line = lineCount() - 1;
    lineChanged(line);
    // The caret goes to the end of the new line; the view stays where it is.
    anchor_ = caret_ = Pos{line, int(text.size())};
    if (listening())
        queueAnnouncement(offsetOf(Pos{line, 0}) - (line > 0), line > 0 ? QLatin1Char('\n') + text : text);
    caretMoved(false);
}

void LogView::colorByte(uint8_t a, uint8_t b)
{
    int lastColoured = 0; // the caret goes to the last digit coloured (the first when none)
    const int first = doc_.appendBits(a, b, &lastColoured);
    const int line = lineCount() - 1;
    lineChanged(line);
    anchor_ = caret_ = Pos{line, first + lastColoured};
    layout_.setBottomLine(line);
    if (listening())
        queueAnnouncement(offsetOf(Pos{line, first - 1}), toQString(doc_.lineText(line)).mid(first - 1));
    caretMoved(false);
}

void LogView::clear()
{
    flushAnnouncements();
    const QString removed = listening() ? toPlainText() : QString();
    doc_.clear();
    layout_.clear();
    anchor_ = caret_ = Pos{};
    selecting_ = false;
    invalidateLayouts();
    if (!removed.isEmpty())
        announce(0, {}, removed);
    caretMoved();
}

// ---------------------------------------------------------------------------------------------
// Reading

QString LogView::lineText(int line) const
{
    if (line < 0 || line >= lineCount())
        return {};
    return toQString(doc_.lineText(line));
}

LogView::Format LogView::formatAt(int line, int column) const
{
    return fromModel(doc_.formatAt(line, column));
}

QString LogView::toPlainText() const
{
    return toQString(doc_.plainText());
}

QString LogView::selectedText() const
{
    if (!hasSelection())
        return {};
    return textBetween(std::min(anchor_, caret_), std::max(anchor_, caret_));
}

QString LogView::textBetween(Pos from, Pos to) const
{
    return toQString(doc_.textBetween(from, to));
}

QString LogView::textRange(int start, int end) const
{
    return toQString(doc_.textRange(start, end));
}

void LogView::selectAll()
{
    if (doc_.empty())
        return;
    anchor_ = Pos{};
    caret_ = doc_.end();
    scheduleRepaint();
}

// ---------------------------------------------------------------------------------------------
// Frames: changes reach the screen at most once per display frame

void LogView::lineChanged(int line)
{
    layouts_.erase(line);
    layout_.linesChangedFrom(line);
}

void LogView::linesChangedFrom(int line)
{
    for (auto it = layouts_.begin(); it != layouts_.end();) {
        if (it->first >= line)
            it = layouts_.erase(it);
        else
            ++it;
    }
    layout_.linesChangedFrom(line);
}

void LogView::scheduleRepaint()
{
    // Cheap when a frame is already due: writing a line costs no paint of its own (nor a look
    // at the clock).
    if (throttle_.due())
        return;
    const int delay = throttle_.request(kestro::FrameThrottle::nowMs());
    if (delay >= 0)
        repaintTimer_.start(delay);
}

void LogView::flush()
{
    throttle_.done();
    throttle_.painted(kestro::FrameThrottle::nowMs());
    flushAnnouncements();
    syncScrollBar();
    viewport()->update();
}

void LogView::syncScrollBar()
{
    QScrollBar* sb = verticalScrollBar();
    const int maxV = std::max(0, lineCount() - 1);
    checkWidth();
    layout_.setViewHeight(viewport()->height());
    const int minV = layout_.minAnchor(lineCount(), *this);
    syncing_ = true;
    sb->setRange(minV, maxV);
    sb->setPageStep(layout_.pageRows(QFontMetrics(font()).lineSpacing()));
    sb->setValue(std::clamp(layout_.bottomLine(), minV, maxV));
    syncing_ = false;
}

void LogView::scrollContentsBy(int, int)
{
    // The operator moved the scroll bar (drag, wheel, arrows); our own updates are ignored.
    if (syncing_)
        return;
    layout_.setBottomLine(verticalScrollBar()->value());
    scheduleRepaint();
}
