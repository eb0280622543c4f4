#pragma once

// The drawing surface of the app's icons. The QML glyph describes its paths with a small subset of
// the HTML canvas calls (moveTo, lineTo, arc, rect, quadraticCurveTo, closePath, stroke, fill,
// fillRect) in a 16-by-16 box; they are recorded at once, on the GUI thread, and painted in the
// frame that first shows the item. (A QML Canvas paints one frame later, once its scene graph
// exists: the first frame of the window had no icons.)

#include <QColor>
#include <QPainterPath>
#include <QQuickPaintedItem>

#include <vector>

namespace brindle {

class GlyphCanvas : public QQuickPaintedItem {
    Q_OBJECT
    Q_PROPERTY(QColor strokeStyle MEMBER strokeStyle_)
    Q_PROPERTY(QColor fillStyle MEMBER fillStyle_)
    Q_PROPERTY(qreal lineWidth MEMBER lineWidth_)

public:
    explicit GlyphCanvas(QQuickItem* parent = nullptr);

    // Forgets what was drawn; the pen returns to black, 1 unit wide.
    Q_INVOKABLE void reset();
    Q_INVOKABLE void beginPath();
    Q_INVOKABLE void closePath();
    Q_INVOKABLE void moveTo(qreal x, qreal y);
    Q_INVOKABLE void lineTo(qreal x, qreal y);
    Q_INVOKABLE void quadraticCurveTo(qreal cx, qreal cy, qreal x, qreal y);
    // Angles in radians, clockwise from the positive x axis (y grows downwards), as on a canvas;
    // a line joins the current point to the arc's start.
    Q_INVOKABLE void arc(qreal x, qreal y, qreal radius, qreal start, qreal end, bool anticlockwise = false);
    Q_INVOKABLE void rect(qreal x, qreal y, qreal w, qreal h);
    Q_INVOKABLE void stroke();
    Q_INVOKABLE void fill();
    Q_INVOKABLE void fillRect(qreal x, qreal y, qreal w, qreal h);

    void paint(QPainter* painter) override;

    // What was recorded: each path with its colour, and the pen width when it is stroked (0: filled).
    struct Op {
        QPainterPath path;
        QColor color;
        qreal width = 0;
    };
    const std::vector<Op>& ops() const { return ops_; }

private:
    QPainterPath path_;
    bool hasPoint_ = false;
    QColor strokeStyle_ = Qt::black;
    QColor fillStyle_ = Qt::black;
    qreal lineWidth_ = 1;
    std::vector<Op> ops_;
};

} // namespace brindle
