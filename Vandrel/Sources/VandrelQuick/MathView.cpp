/*
 * Shows a formula, or its parse error as text, as a Qt Quick item. A changed property leads to
 * `relayout`, which computes the layout, implicit size and baseline, marks the texture stale and
 * requests a repaint. `updatePaintNode` then draws a new image if the layout is stale or the pixel
 * scale has changed, and otherwise reuses the texture it has. Layout and drawing share `layout_`,
 * `ascent_` and the stale flag, which the scene graph touches only while the item's thread waits.
 */
#include "VandrelQuick/MathView.h"

#include <QAccessible>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QLineF>
#include <QPainter>
#include <QQmlContext>
#include <QQmlProperty>
#include <QQuickWindow>
#include <QSGImageNode>
#include <QSGTexture>

#include <cmath>

namespace vandrel {

namespace {

QFont errorFont() {
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPixelSize(11); // caption size
    return font;
}

const QColor kErrorColor(0xD7, 0x26, 0x1E);

} // namespace

MathView::MathView(QQuickItem* parent) : QQuickItem(parent) {
    setFlag(ItemHasContents);
    relayout();
    // The item's own scale is part of `paintScale`, so a change must reach `updatePaintNode` for
    // the formula to be redrawn at the new resolution.
    connect(this, &QQuickItem::scaleChanged, this, &QQuickItem::update);
}

void MathView::setLatex(const QString& latex) {
    if (latex == latex_) return;
    latex_ = latex;
    relayout();
    emit latexChanged();
}

void MathView::setFontSize(qreal size) {
    if (size == fontSize_) return;
    fontSize_ = size;
    relayout();
    emit fontSizeChanged();
}

void MathView::setInlineStyle(bool inlineStyle) {
    if (inlineStyle == inline_) return;
    inline_ = inlineStyle;
    relayout();
    emit inlineStyleChanged();
}

void MathView::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    relayout();
    emit colorChanged();
}

QString MathView::errorText() const {
    return layout_.error ? QString::fromStdString(layout_.error->description()) : QString();
}

QString MathView::errorMessage() const {
    return layout_.error ? QString::fromStdString(layout_.error->message()) : QString();
}

void MathView::componentComplete() {
    QQuickItem::componentComplete();
    relayout();
}

void MathView::relayout() {
    // While QML is still assigning the initial properties, each setter stops here, and
    // `componentComplete` then does a single layout for all of them.
    if (!isComponentComplete()) return;
    // A NaN, infinite, zero or negative size is laid out as 0, while the property keeps the value
    // it was given.
    layout_ = FormulaLayout::make(latex_, inline_ ? MathStyle::text : MathStyle::display, engineColor(color_),
                                  std::isfinite(fontSize_) && fontSize_ > 0 ? fontSize_ : 0, 0);
    ++layouts_;
    if (layout_.error) {
        const QFontMetricsF metrics(errorFont());
        // Rounded up to whole points so that the error text fits; `errorImage` takes its size from
        // here.
        setImplicitSize(std::ceil(metrics.horizontalAdvance(errorText())), std::ceil(metrics.height()));
        ascent_ = metrics.ascent();
        descent_ = implicitHeight() - ascent_;
    } else {
        setImplicitSize(layout_.metrics.width, layout_.metrics.height);
        ascent_ = layout_.ascent();
        descent_ = layout_.descent();
    }
    setBaselineOffset(ascent_);
    updateAccessibility();
    // Needed besides `update()`: with an unchanged scale, `updatePaintNode` would otherwise keep
    // showing the old image.
    textureStale_ = true;
    emit layoutChanged();
    update();
}

void MathView::updateAccessibility() {
    // A screen reader reads the item's attached Accessible properties. They exist only for an item
    // made in QML (their type comes from the QtQuick import); a name the QML gave the item is kept.
    QQmlContext* context = qmlContext(this);
    if (!context) return;
    QQmlProperty name(this, QStringLiteral("Accessible.name"), context);
    if (!name.isValid()) return;
    const QString current = name.read().toString();
    // A name that differs from the last one written here came from elsewhere and is left alone. An
    // empty name, or our own earlier one, is replaced.
    if (!current.isEmpty() && current != accessibleName_) return;
    accessibleName_ = accessibleText();
    name.write(accessibleName_);
    QQmlProperty(this, QStringLiteral("Accessible.role"), context)
        .write(int(hasError() ? QAccessible::StaticText : QAccessible::Graphic));
}

qreal MathView::paintScale(const QQuickItem* item) {
    const qreal dpr = item->window() ? item->window()->effectiveDevicePixelRatio() : 1.0;
    // The item's scale and its ancestors' scales, as the scene maps one point of the item.
    const qreal itemScale = QLineF(item->mapToScene(QPointF(0, 0)), item->mapToScene(QPointF(1, 0))).length();
    const qreal s = dpr * (itemScale > 0 && std::isfinite(itemScale) ? itemScale : 1.0);
    // Bounds the image size under extreme zoom. A ratio of 2 with an item scale of 1.5 gives 3,
    // while an item scale of 20 would give 40 and is held at 16.
    return std::clamp(s, 0.25, 16.0);
}

QImage MathView::errorImage(double scale) const {
    const QSizeF size(implicitWidth(), implicitHeight());
    QImage image(int(std::ceil(size.width() * scale)), int(std::ceil(size.height() * scale)),
                 QImage::Format_ARGB32_Premultiplied);
    // A zero-sized or unallocatable image is null and cannot be painted on; the caller then shows
    // no node.
    if (image.isNull()) return image;
    image.setDevicePixelRatio(scale);
    image.fill(Qt::transparent);
    QPainter painter(&image);
    painter.setFont(errorFont());
    painter.setPen(kErrorColor);
    // `drawText` takes the baseline position, so the ascent puts the top of the text at the top of
    // the image.
    painter.drawText(QPointF(0, ascent_), errorText());
    return image;
}

void MathView::itemChange(ItemChange change, const ItemChangeData& value) {
    // A new device pixel ratio changes `paintScale`, and the repaint lets `updatePaintNode` notice
    // the difference. The layout is in points and stays valid.
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange) update();
    QQuickItem::itemChange(change, value);
}

QSGNode* MathView::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    auto* node = static_cast<QSGImageNode*>(old);
    const double scale = paintScale();
    // The tolerance keeps rounding noise in the mapped scale from causing a new image on every
    // frame.
    if (textureStale_ || std::abs(scale - imageScale_) > 1e-6) {
        image_ = layout_.error ? errorImage(scale) : layout_.rasterize(scale);
        imageScale_ = scale;
        textureStale_ = false;
        // The scene graph may run on its own thread while this item's thread waits: the count is
        // written here and announced on the item's thread.
        ++rasterizations_;
        QMetaObject::invokeMethod(this, &MathView::rasterized, Qt::QueuedConnection);
        if (image_.isNull()) {
            // Returning null does not free the old node, so it is deleted here.
            delete node;
            return nullptr;
        }
        if (!node) {
            node = window()->createImageNode();
            // The node deletes its texture when a new one is set or when it is destroyed itself,
            // so nothing here has to keep track of textures.
            node->setOwnsTexture(true);
            node->setFiltering(QSGTexture::Linear);
        }
        node->setTexture(window()->createTextureFromImage(image_));
    }
    if (!node) return nullptr;
    // The image's own size in points: a formula never stretches with its item.
    node->setRect(QRectF(QPointF(0, 0), image_.deviceIndependentSize()));
    return node;
}

} // namespace vandrel
