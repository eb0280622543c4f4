#pragma once

// The image-backed widget of one formula. It lays the formula out once per change of its inputs,
// reports its natural size (sizeHint) and baseline, rasterises the display list once per layout
// and device pixel ratio into a cached image that paint events draw at the top-left corner, follows
// a palette colour through palette changes, and tells its owner about parse errors and new layouts.

#include "VandrelQt/FormulaLayout.h"

#include <QImage>
#include <QPalette>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <optional>

namespace vandrel {

class VandrelView : public QWidget {
    Q_OBJECT

public:
    explicit VandrelView(QWidget* parent = nullptr);

    QString latex() const { return latex_; }
    void setLatex(const QString& latex);
    double fontSize() const { return fontSize_; }
    void setFontSize(double size);
    MathStyle mathStyle() const { return style_; }
    void setMathStyle(MathStyle style);
    Color mathColor() const { return mathColor_; }
    void setMathColor(Color color);
    /// A palette role whose colour, resolved in this widget's palette, overrides `mathColor`.
    std::optional<QPalette::ColorRole> colorRole() const { return colorRole_; }
    void setColorRole(std::optional<QPalette::ColorRole> role);
    double padding() const { return padding_; }
    void setPadding(double padding);

    /// Called when a layout fails to parse, with the parser's error.
    std::function<void(const ParseError&)> onError;
    /// Called after each successful layout with its size and baseline.
    std::function<void(const RenderMetrics&)> onLayout;

    /// The colour the last layout used.
    Color effectiveMathColor() const { return effectiveColor_; }
    /// Points from the top edge down to the baseline (0 when the formula does not parse).
    double baselineFromTop();
    double baselineFromBottom();
    /// The natural size in points (1 × 1 when the formula does not parse).
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }
    QSizeF intrinsicSize();
    /// The rasterisations made so far (one per layout and device pixel ratio that was painted).
    int64_t rasterizationCount() const { return rasterizations_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void changeEvent(QEvent* event) override;

private:
    void invalidate();
    void layoutIfNeeded();
    std::optional<Color> resolvedColor() const;

    QString latex_;
    double fontSize_ = 24, padding_ = 0;
    MathStyle style_ = MathStyle::display;
    Color mathColor_ = Color::black();
    std::optional<QPalette::ColorRole> colorRole_;
    Color effectiveColor_ = Color::black();
    bool needsLayout_ = true;
    FormulaLayout layout_;
    QImage cached_;
    double cachedScale_ = 0;
    int64_t rasterizations_ = 0;
};

} // namespace vandrel
