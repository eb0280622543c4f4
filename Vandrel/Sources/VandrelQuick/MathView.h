#pragma once

// The Qt Quick item of one formula. It lays the TeX out with Vandrel whenever its text, size,
// style or colour change, takes the formula's size as its implicit size and the formula's ascent
// as its baseline offset (so `anchors.baseline` and a row's baseline alignment put the formula on
// a text's baseline), and paints the display list at the window's device pixel ratio times the
// item's own scale, so it stays crisp at any scale. A formula that does not parse shows the
// parser's description in red monospaced caption type instead.

#include "VandrelQt/FormulaLayout.h"

#include <QColor>
#include <QImage>
#include <QQuickItem>
#include <QString>

namespace vandrel {

class MathView : public QQuickItem {
    Q_OBJECT
    Q_PROPERTY(QString latex READ latex WRITE setLatex NOTIFY latexChanged)
    Q_PROPERTY(qreal fontSize READ fontSize WRITE setFontSize NOTIFY fontSizeChanged)
    Q_PROPERTY(bool inlineStyle READ inlineStyle WRITE setInlineStyle NOTIFY inlineStyleChanged)
    Q_PROPERTY(QColor color READ color WRITE setColor NOTIFY colorChanged)
    Q_PROPERTY(qreal ascent READ ascent NOTIFY layoutChanged)
    Q_PROPERTY(qreal descent READ descent NOTIFY layoutChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY layoutChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY layoutChanged)
    Q_PROPERTY(QString errorMessage READ errorMessage NOTIFY layoutChanged)
    Q_PROPERTY(QString accessibleText READ accessibleText NOTIFY layoutChanged)
    Q_PROPERTY(int layoutCount READ layoutCount NOTIFY layoutChanged)
    Q_PROPERTY(int rasterizationCount READ rasterizationCount NOTIFY rasterized)

public:
    explicit MathView(QQuickItem* parent = nullptr);

    QString latex() const { return latex_; }
    void setLatex(const QString& latex);
    qreal fontSize() const { return fontSize_; }
    void setFontSize(qreal size);
    bool inlineStyle() const { return inline_; }
    void setInlineStyle(bool inlineStyle);
    QColor color() const { return color_; }
    void setColor(const QColor& color);

    /// Points from the top edge down to the formula's baseline (the baseline offset).
    qreal ascent() const { return ascent_; }
    /// Points from the baseline down to the bottom edge.
    qreal descent() const { return descent_; }
    bool hasError() const { return layout_.error.has_value(); }
    /// "ParseError at position N: message", shown in place of the formula.
    QString errorText() const;
    QString errorMessage() const;
    /// What a screen reader says (the item's accessible name unless its QML names it): the TeX as
    /// written, or "LaTeX error: " and the parser's message.
    QString accessibleText() const { return hasError() ? QStringLiteral("LaTeX error: ") + errorMessage() : latex_; }
    /// The layouts made (one per change of the inputs).
    int layoutCount() const { return layouts_; }
    /// The images drawn (one per layout and scale that reached the screen).
    int rasterizationCount() const { return rasterizations_; }

    /// The device pixels per point the item paints at now.
    Q_INVOKABLE qreal paintScale() const { return paintScale(this); }
    /// The device pixels per point of any item: its window's ratio times the scale its own and its
    /// ancestors' scales give it.
    static qreal paintScale(const QQuickItem* item);

signals:
    void latexChanged();
    void fontSizeChanged();
    void inlineStyleChanged();
    void colorChanged();
    void layoutChanged();
    void rasterized();

protected:
    // Made from QML, the item lays its formula out once all its properties are set.
    void componentComplete() override;
    QSGNode* updatePaintNode(QSGNode* old, UpdatePaintNodeData*) override;
    void itemChange(ItemChange change, const ItemChangeData& value) override;

private:
    void relayout();
    void updateAccessibility();
    QImage errorImage(double scale) const;

    QString latex_;
    QString accessibleName_;  // the name this item last gave itself
    qreal fontSize_ = 20;
    bool inline_ = false;
    QColor color_ = Qt::black;
    FormulaLayout layout_;
    qreal ascent_ = 0, descent_ = 0;
    int layouts_ = 0, rasterizations_ = 0;
    QImage image_;       // the last drawing, for imageScale_
    double imageScale_ = 0;
    bool textureStale_ = true;
};

} // namespace vandrel
