#pragma once

// Draws the inline formulas of one text block over the slots the text left for them. One item per
// block paints every formula of it (with the punctuation that follows each) as an image of its own
// at the window's device pixel ratio times the item's scale, each formula's baseline on its slot's
// line's baseline. One item per block instead of one per formula: a formula-heavy conversation has
// hundreds of formulas, and an item each would cost more to make than the formulas to draw.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QQuickItem>
#include <QVariantList>

namespace brindle {

class InlineMathLayer : public QQuickItem {
    Q_OBJECT
    // {latex, fontSize, leading, trailing} per formula, in text order (the block's "inlineFormulas").
    Q_PROPERTY(QVariantList formulas READ formulas WRITE setFormulas NOTIFY formulasChanged)
    // {x, baseline} per formula: where the text put its slot (MessageTextLayout.mathSlots).
    Q_PROPERTY(QVariantList places READ places WRITE setPlaces NOTIFY placesChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    // The text's font and colour, for the punctuation drawn around a formula.
    Q_PROPERTY(QFont font READ font WRITE setFont NOTIFY fontChanged)
    Q_PROPERTY(QColor textColor READ textColor WRITE setTextColor NOTIFY textColorChanged)
    Q_PROPERTY(int rasterizationCount READ rasterizationCount NOTIFY rasterized)

public:
    explicit InlineMathLayer(QQuickItem* parent = nullptr);

    QVariantList formulas() const { return formulas_; }
    void setFormulas(const QVariantList& formulas);
    QVariantList places() const { return places_; }
    void setPlaces(const QVariantList& places);
    QColor color() const { return color_; }
    void setColor(const QColor& color);
    QFont font() const { return font_; }
    void setFont(const QFont& font);
    QColor textColor() const { return textColor_; }
    void setTextColor(const QColor& color);
    int rasterizationCount() const { return rasterizations_; }

    /// Where formula `index` is drawn, in the item's coordinates (its box, the baseline at
    /// top + ascent): {x, y, width, height, ascent}; empty for an index without a place.
    Q_INVOKABLE QVariantMap formulaBox(int index) const;

signals:
    void formulasChanged();
    void placesChanged();
    void colorChanged();
    void fontChanged();
    void textColorChanged();
    void rasterized();

protected:
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void changed();

    QVariantList formulas_, places_;
    QColor color_ = Qt::black, textColor_ = Qt::black;
    QFont font_;
    double imageScale_ = 0;
    bool stale_ = true;
    int rasterizations_ = 0;
};

} // namespace brindle
