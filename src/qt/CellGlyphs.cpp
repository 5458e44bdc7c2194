/*
 * Draws text laid out in fixed-width cells as one glyph run. Each character's glyph is looked up
 * in the raw font once and cached: a 256-entry table holds U+0000-U+00FF and a map holds the rest.
 * The draw method collects one glyph and position per non-blank cell. If any character has no
 * glyph, the whole string goes through drawText instead. setFont clears both caches, so glyphs
 * found in an earlier font are never reused.
 */
#include "qt/CellGlyphs.h"

#include <QGlyphRun>
#include <QPainter>

void CellGlyphs::setFont(const QFont& font)
{
    font_ = font;
    raw_ = QRawFont::fromFont(font);
    latin_.fill(kUnknown);
    other_.clear();
}

quint32 CellGlyphs::glyphOf(char16_t c)
{
    quint32* slot = c < latin_.size() ? &latin_[c] : &other_.try_emplace(c, kUnknown).first->second;
    if (*slot == kUnknown) {
        // A surrogate half, an invalid raw font, or a character that maps to anything other than
        // exactly one glyph is stored as 0, so later calls skip the lookup.
        const QChar ch(c);
        // 0: the font has no glyph for it.
        const QList<quint32> g = raw_.isValid() && !ch.isSurrogate() ? raw_.glyphIndexesForString(QString(ch))
                                                                      : QList<quint32>();
        *slot = g.size() == 1 ? g[0] : 0;
    }
    return *slot;
}

void CellGlyphs::draw(QPainter& p, qreal x, qreal y, qreal cellWidth, const std::u16string& text)
{
    indexes_.clear();
    positions_.clear();
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u' ')
            continue;
        const quint32 g = glyphOf(text[i]);
        // One missing glyph sends the whole text, blanks included, through drawText from the first
        // cell, so no partial run is drawn; drawText then uses the font's own advances, not
        // cellWidth.
        if (g == 0) {
            p.save();
            p.setFont(font_);
            p.drawText(QPointF(x, y), QString::fromStdU16String(text));
            p.restore();
            return;
        }
        indexes_.append(g);
        positions_.append(QPointF(x + qreal(i) * cellWidth, y));
    }
    if (indexes_.isEmpty())
        return;
    QGlyphRun run;
    run.setRawFont(raw_);
    run.setGlyphIndexes(indexes_);
    run.setPositions(positions_);
    p.drawGlyphRun(QPointF(0, 0), run);
}
