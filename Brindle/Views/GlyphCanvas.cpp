/*
 * Records canvas-style calls as a list of painted paths and replays them, scaled to the item, at
 * each paint. Path calls build up the current path; stroke and fill store a copy of it with the
 * style of that moment and leave it in place, so a new shape needs beginPath first.
 */
#include "Views/GlyphCanvas.h"

#include <QPainter>
#include <QPen>

#include <algorithm>
#include <cmath>
#include <numbers>

namespace brindle {

GlyphCanvas::GlyphCanvas(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    setFillColor(Qt::transparent);
    path_.setFillRule(Qt::WindingFill);
}

void GlyphCanvas::reset() {
    ops_.clear();
    beginPath();
    strokeStyle_ = fillStyle_ = Qt::black;
    lineWidth_ = 1;
    update();
}

void GlyphCanvas::beginPath() {
    path_ = QPainterPath();
    // A new QPainterPath fills by the odd-even rule, so the winding rule is set again each time.
    path_.setFillRule(Qt::WindingFill);
    hasPoint_ = false;
}

void GlyphCanvas::closePath() {
    if (hasPoint_) path_.closeSubpath();
}

void GlyphCanvas::moveTo(qreal x, qreal y) {
    path_.moveTo(x, y);
    hasPoint_ = true;
}

void GlyphCanvas::lineTo(qreal x, qreal y) {
    // An empty QPainterPath starts at (0, 0); without this check the first line would be drawn
    // from the corner.
    if (!hasPoint_) return moveTo(x, y);
    path_.lineTo(x, y);
}

void GlyphCanvas::quadraticCurveTo(qreal cx, qreal cy, qreal x, qreal y) {
    if (!hasPoint_) moveTo(cx, cy);
    path_.quadTo(cx, cy, x, y);
}

void GlyphCanvas::arc(qreal x, qreal y, qreal radius, qreal start, qreal end, bool anticlockwise) {
    constexpr double turn = 2 * std::numbers::pi;
    // The sweep as a canvas takes it: a whole turn or more draws the circle, otherwise the way
    // round in the asked direction.
    double sweep = anticlockwise ? start - end : end - start;
    // std::fmod keeps the sign of its argument, so a turn is added and the remainder taken again:
    // clockwise from 3π/2 to π/2 is -π, which becomes π.
    if (sweep >= turn) sweep = turn;
    else sweep = std::fmod(std::fmod(sweep, turn) + turn, turn);
    const QPointF from(x + radius * std::cos(start), y + radius * std::sin(start));
    if (!hasPoint_) moveTo(from.x(), from.y());
    // Qt counts degrees anticlockwise on screen, a canvas radians clockwise.
    const double degrees = 180.0 / std::numbers::pi;
    // A clockwise quarter from 0 to π/2 becomes a sweep of -90 degrees, ending at the bottom of
    // the circle. arcTo itself draws the line from the current point.
    path_.arcTo(QRectF(x - radius, y - radius, 2 * radius, 2 * radius), -start * degrees,
                (anticlockwise ? sweep : -sweep) * degrees);
}

void GlyphCanvas::rect(qreal x, qreal y, qreal w, qreal h) {
    path_.addRect(x, y, w, h);
    path_.moveTo(x, y);
    hasPoint_ = true;
}

void GlyphCanvas::stroke() {
    // Width 0 marks a filled path in paint, so a stroke is kept above it.
    ops_.push_back({path_, strokeStyle_, std::max<qreal>(lineWidth_, 0.01)});
    update();
}

void GlyphCanvas::fill() {
    ops_.push_back({path_, fillStyle_, 0});
    update();
}

// Uses a path of its own, so the current path is unchanged.
void GlyphCanvas::fillRect(qreal x, qreal y, qreal w, qreal h) {
    QPainterPath box;
    box.addRect(x, y, w, h);
    ops_.push_back({box, fillStyle_, 0});
    update();
}

void GlyphCanvas::paint(QPainter* painter) {
    const qreal side = std::min(width(), height());
    if (side <= 0) return;
    painter->setRenderHint(QPainter::Antialiasing);
    // The 16-unit box is centred in the largest square that fits: at 32 by 20 the side is 20, the
    // shift (6, 0) and the scale 1.25, so x = 8 lands at 16.
    painter->translate((width() - side) / 2, (height() - side) / 2);
    painter->scale(side / 16, side / 16);
    for (const auto& op : ops_) {
        if (op.width > 0) {
            painter->strokePath(op.path, QPen(op.color, op.width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        } else {
            painter->fillPath(op.path, op.color);
        }
    }
}

} // namespace brindle
