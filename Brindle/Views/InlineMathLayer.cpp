/*
 * Draws formulas, with the punctuation that touches them, as small images at places given by the
 * caller. Setters mark the layer stale and ask for a frame; updatePaintNode then lays the formulas
 * out, takes each image from a shared cache or rasterizes it, and builds one scene graph node per
 * image. The two input lists are matched by index, so they must be in the same order.
 */
#include "Views/InlineMathLayer.h"

#include "VandrelQt/FormulaLayout.h"
#include "VandrelQuick/MathView.h"

#include <QCache>
#include <QFontMetricsF>
#include <QMutex>
#include <QPainter>
#include <QQuickWindow>
#include <QSGImageNode>

#include <cmath>
#include <vector>

namespace brindle {

namespace {

// place fills this with a braced list by position, so the order of the first fields matters.
struct Placed {
    vandrel::FormulaLayout layout;
    QPointF origin;        // top-left of the slot (the leading punctuation, then the formula)
    QString leading, trailing;
    double leadingWidth = 0;
    QPointF formulaOrigin() const { return origin + QPointF(leadingWidth, 0); }
};

std::vector<Placed> place(const QVariantList& formulas, const QVariantList& places, const QColor& color,
                          const QFont& font) {
    std::vector<Placed> out;
    const auto engineColor = vandrel::engineColor(color);
    const QFontMetricsF metrics(font);
    // Stops at the shorter list, so a formula without a place yet is left out. Nothing is skipped
    // in between: entry i of the result belongs to formula i, which updatePaintNode relies on.
    for (qsizetype i = 0; i < formulas.size() && i < places.size(); ++i) {
        const QVariantMap f = formulas[i].toMap(), p = places[i].toMap();
        Placed placed{vandrel::FormulaLayout::make(f.value("latex").toString(), vandrel::MathStyle::text, engineColor,
                                                   f.value("fontSize").toDouble()),
                      {}, f.value("leading").toString(), f.value("trailing").toString()};
        placed.leadingWidth = placed.leading.isEmpty() ? 0 : metrics.horizontalAdvance(placed.leading);
        // The place gives the text's baseline, and the slot's top lies one ascent above it:
        // baseline 40 and ascent 12 give y = 28.
        placed.origin = QPointF(p.value("x").toDouble(), p.value("baseline").toDouble() - placed.layout.ascent());
        out.push_back(std::move(placed));
    }
    return out;
}

// The drawn formulas, by TeX, size, colour, punctuation, font and scale: a reply that streams
// redraws its last block at every token, and its finished formulas come from here.
QImage cachedImage(const Placed& p, double scale, const QColor& color, const QFont& font, const QColor& textColor,
                   const QString& latex, double fontSize) {
    static QMutex mutex;
    // Entries are inserted at the default cost of 1, so the limit is 512 images whatever their
    // size.
    static QCache<QString, QImage> cache(512);
    const bool punctuated = !p.leading.isEmpty() || !p.trailing.isEmpty();
    // The zero characters keep the fields apart: without them "x" at size 12 and "x1" at size 2
    // would both begin "x12". The font and text colour count only with punctuation, since a bare
    // formula does not use them.
    const QString key = latex + QChar(0) + QString::number(fontSize) + QChar(0) + QString::number(color.rgba64()) + QChar(0) +
                        QString::number(scale) + QChar(0) + p.leading + QChar(0) + p.trailing + QChar(0) +
                        (punctuated ? font.key() + QString::number(textColor.rgba64()) : QString());
    {
        // The hit is copied under the lock because an insert from another thread may delete the
        // cached object. The lock is released before rasterizing, so slow drawing does not hold up
        // other layers; two threads may then draw the same image, and the later insert replaces
        // the earlier.
        QMutexLocker lock(&mutex);
        if (QImage* hit = cache.object(key)) return *hit;
    }
    QImage image = p.layout.rasterize(scale);
    if (!image.isNull() && punctuated) {
        const QFontMetricsF metrics(font);
        // With a leading width of 5, a formula of 30 and a trailing width of 4, the width is 40
        // units with the spare one, or 80 pixels at scale 2. The height grows when the font's
        // descent reaches below the formula.
        const double width = p.leadingWidth + p.layout.metrics.width + metrics.horizontalAdvance(p.trailing) + 1;
        const double height = std::max(p.layout.metrics.height, p.layout.ascent() + metrics.descent() + 1);
        QImage joined(int(std::ceil(width * scale)), int(std::ceil(height * scale)), QImage::Format_RGBA8888_Premultiplied);
        // Set before the painter opens, so that the drawing below is in the item's units rather
        // than pixels.
        joined.setDevicePixelRatio(scale);
        joined.fill(Qt::transparent);
        QPainter painter(&joined);
        painter.drawImage(QPointF(p.leadingWidth, 0), image);
        painter.setFont(font);
        painter.setPen(textColor);
        // drawText takes a baseline, so both pieces of punctuation sit on the formula's own.
        painter.drawText(QPointF(0, p.layout.ascent()), p.leading);
        painter.drawText(QPointF(p.leadingWidth + p.layout.metrics.width, p.layout.ascent()), p.trailing);
        painter.end();
        image = std::move(joined);
    }
    QMutexLocker lock(&mutex);
    // The cache owns the new QImage, which shares its pixels with the one returned. A null image
    // is stored as well, so a formula that cannot be drawn is not tried again while its entry
    // lasts.
    cache.insert(key, new QImage(image));
    return image;
}

} // namespace

InlineMathLayer::InlineMathLayer(QQuickItem* parent) : QQuickItem(parent) {
    // Without this flag the scene graph would not call updatePaintNode.
    setFlag(ItemHasContents);
    connect(this, &QQuickItem::scaleChanged, this, &QQuickItem::update);
}

// The flag tells updatePaintNode that the content changed; a bare update() leaves it to compare
// the scale.
void InlineMathLayer::changed() {
    stale_ = true;
    update();
}

void InlineMathLayer::setFormulas(const QVariantList& formulas) {
    if (formulas == formulas_) return;
    formulas_ = formulas;
    changed();
    emit formulasChanged();
}

void InlineMathLayer::setPlaces(const QVariantList& places) {
    if (places == places_) return;
    places_ = places;
    changed();
    emit placesChanged();
}

void InlineMathLayer::setColor(const QColor& color) {
    if (color == color_) return;
    color_ = color;
    changed();
    emit colorChanged();
}

void InlineMathLayer::setFont(const QFont& font) {
    if (font == font_) return;
    font_ = font;
    changed();
    emit fontChanged();
}

void InlineMathLayer::setTextColor(const QColor& color) {
    if (color == textColor_) return;
    textColor_ = color;
    changed();
    emit textColorChanged();
}

QVariantMap InlineMathLayer::formulaBox(int index) const {
    if (index < 0 || index >= formulas_.size() || index >= places_.size()) return {};
    // Lays out this one formula afresh, so the box does not depend on a frame having been painted.
    // Its x is past the leading punctuation.
    const auto placed = place(QVariantList{formulas_[index]}, QVariantList{places_[index]}, color_, font_);
    if (placed.empty()) return {};
    const auto& p = placed.front();
    return {{"x", p.formulaOrigin().x()}, {"y", p.origin.y()}, {"width", p.layout.metrics.width},
            {"height", p.layout.metrics.height}, {"ascent", p.layout.ascent()}};
}

void InlineMathLayer::itemChange(ItemChange change, const ItemChangeData& value) {
    if (change == ItemDevicePixelRatioHasChanged || change == ItemSceneChange) update();
    QQuickItem::itemChange(change, value);
}

QSGNode* InlineMathLayer::updatePaintNode(QSGNode* old, UpdatePaintNodeData*) {
    const double scale = vandrel::MathView::paintScale(this);
    // The existing nodes serve as long as the content is unchanged and the scale is equal within
    // rounding. With no old node they are built even if nothing is stale.
    if (old && !stale_ && std::abs(scale - imageScale_) <= 1e-6) return old;
    stale_ = false;
    imageScale_ = scale;
    // One small image node per formula (with its punctuation): no pixels between formulas.
    delete old;
    auto* root = new QSGNode;
    const auto placed = place(formulas_, places_, color_, font_);
    for (std::size_t i = 0; i < placed.size(); ++i) {
        const auto& p = placed[i];
        const QVariantMap formula = formulas_[qsizetype(i)].toMap();
        const QImage image = cachedImage(p, scale, color_, font_, textColor_, formula.value("latex").toString(),
                                         formula.value("fontSize").toDouble());
        if (image.isNull()) continue;
        auto* node = window()->createImageNode();
        // The node deletes its texture, and deleting the old root deletes its child nodes, so a
        // rebuild frees the previous textures.
        node->setOwnsTexture(true);
        node->setFiltering(QSGTexture::Linear);
        node->setTexture(window()->createTextureFromImage(image));
        // The size is in the item's units: 80 pixels at a ratio of 2 cover 40.
        node->setRect(QRectF(p.origin, image.deviceIndependentSize()));
        root->appendChildNode(node);
    }
    // The scene graph may run on its own thread while the item's thread waits: the count is
    // written here and announced on the item's thread.
    ++rasterizations_;
    QMetaObject::invokeMethod(this, &InlineMathLayer::rasterized, Qt::QueuedConnection);
    // With nothing to draw this is an empty root, which clears what was shown before.
    return root;
}

} // namespace brindle
