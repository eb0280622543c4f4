#include "VandrelWidgets/VandrelView.h"

#include <QEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace vandrel {

namespace {

// Numbers compare as changed when they differ, and always when either is NaN.
bool changed(double a, double b) { return !(a == b); }

bool sameColor(const Color& a, const Color& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

} // namespace

VandrelView::VandrelView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setAttribute(Qt::WA_TranslucentBackground);
}

void VandrelView::invalidate() {
    needsLayout_ = true;
    cached_ = QImage();
    cachedScale_ = 0;
    updateGeometry();
    update();
}

void VandrelView::setLatex(const QString& latex) {
    if (latex == latex_) return;
    latex_ = latex;
    invalidate();
}

void VandrelView::setFontSize(double size) {
    if (!changed(size, fontSize_)) return;
    fontSize_ = size;
    invalidate();
}

void VandrelView::setMathStyle(MathStyle style) {
    if (style == style_) return;
    style_ = style;
    invalidate();
}

void VandrelView::setMathColor(Color color) {
    if (sameColor(color, mathColor_)) return;
    mathColor_ = color;
    invalidate();
}

void VandrelView::setColorRole(std::optional<QPalette::ColorRole> role) {
    if (role == colorRole_) return;
    colorRole_ = role;
    invalidate();
}

void VandrelView::setPadding(double padding) {
    if (!changed(padding, padding_)) return;
    padding_ = padding;
    invalidate();
}

std::optional<Color> VandrelView::resolvedColor() const {
    if (!colorRole_) return std::nullopt;
    const QColor c = palette().color(*colorRole_);
    if (!c.isValid()) return std::nullopt;
    return engineColor(c);
}

void VandrelView::layoutIfNeeded() {
    if (!needsLayout_) return;
    needsLayout_ = false;
    effectiveColor_ = resolvedColor().value_or(mathColor_);
    layout_ = FormulaLayout::make(latex_, style_, effectiveColor_, fontSize_, padding_);
    if (layout_.error) {
        if (onError) onError(*layout_.error);
    } else if (onLayout) {
        onLayout(layout_.metrics);
    }
}

QSizeF VandrelView::intrinsicSize() {
    layoutIfNeeded();
    return {layout_.metrics.width, layout_.metrics.height};
}

QSize VandrelView::sizeHint() const {
    auto* self = const_cast<VandrelView*>(this); // the layout is a cache of the inputs
    const QSizeF size = self->intrinsicSize();
    // A size beyond what a widget can take (an absurd font size or padding) asks for the largest.
    auto side = [](double points) {
        return points < QWIDGETSIZE_MAX ? std::max(1, int(std::ceil(points))) : QWIDGETSIZE_MAX;
    };
    return {side(size.width()), side(size.height())};
}

double VandrelView::baselineFromTop() {
    layoutIfNeeded();
    return layout_.metrics.baseline;
}

double VandrelView::baselineFromBottom() {
    layoutIfNeeded();
    return layout_.metrics.height - layout_.metrics.baseline;
}

void VandrelView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (event->type() != QEvent::PaletteChange || !colorRole_ || needsLayout_) return;
    // A new palette (a switch between light and dark) lays out again only when the colour moved.
    if (auto c = resolvedColor(); c && !sameColor(*c, effectiveColor_)) invalidate();
}

void VandrelView::paintEvent(QPaintEvent*) {
    layoutIfNeeded();
    if (!layout_.list) return;
    QPainter painter(this);
    // The pixels per point of what is painted on: the screen's ratio, or the scale of the image
    // the widget is rendered into (which reaches the painter as its device transform).
    const QTransform t = painter.deviceTransform();
    const double transformScale = std::hypot(t.m11(), t.m12());
    const double scale = std::abs(transformScale - 1) > 1e-6 && transformScale > 0 ? transformScale : devicePixelRatioF();
    if (cached_.isNull() || cachedScale_ != scale) {
        ++rasterizations_;
        cached_ = layout_.rasterize(scale);
        cachedScale_ = scale;
    }
    if (!cached_.isNull()) painter.drawImage(QPointF(0, 0), cached_);
}

} // namespace vandrel
