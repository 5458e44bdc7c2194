// Text in fixed-width cells drawn as glyph runs: each character's glyph is looked up once and
// placed at its cell, so that a paint does no text layout or shaping (the hex editor draws a few
// hundred runs a frame). Text with a character the font has no glyph for goes through
// QPainter::drawText instead, which takes it from another font.
#pragma once
#include <QFont>
#include <QPointF>
#include <QRawFont>
#include <QVector>

#include <array>
#include <string>
#include <unordered_map>

class QPainter;

class CellGlyphs {
public:
    void setFont(const QFont& font);
    // Draws text with its first cell's left edge at x and its baseline at y, one cell each
    // cellWidth pixels; blanks are left out. The painter's pen gives the colour.
    void draw(QPainter& p, qreal x, qreal y, qreal cellWidth, const std::u16string& text);

private:
    static constexpr quint32 kUnknown = ~0u;
    quint32 glyphOf(char16_t c);

    QFont font_;
    QRawFont raw_;
    std::array<quint32, 256> latin_{};            // the glyphs of U+0000-U+00FF
    std::unordered_map<char16_t, quint32> other_; // and of the rest, as they come
    QVector<quint32> indexes_;                    // one run's glyphs and places, kept for the next
    QVector<QPointF> positions_;
};
