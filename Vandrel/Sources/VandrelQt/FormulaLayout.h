#pragma once

// The step both formula views share: a formula laid out once per change of its inputs (through the
// shared formula cache), its size and baseline in points, and its rasterisation into a QImage at a
// given number of device pixels per point.

#include "Vandrel/Types/DisplayList.h"
#include "Vandrel/Types/MathStyle.h"
#include "Vandrel/Types/ParseError.h"
#include "VandrelRender/ImageRenderer.h"

#include <QColor>
#include <QImage>
#include <QString>

#include <optional>

namespace vandrel {

struct FormulaLayout {
    std::optional<DisplayList> list;  ///< absent when the formula does not parse
    std::optional<ParseError> error;  ///< the parser's error, when it does not
    RenderMetrics metrics{1, 1, 0};   ///< size and baseline in points (1 × 1, baseline 0 on an error)
    double fontSize = 20, padding = 0;

    /// Lays out `latex` at `fontSize` points per em with `padding` points on every side.
    static FormulaLayout make(const QString& latex, MathStyle style, Color color, double fontSize, double padding = 0);
    double ascent() const { return metrics.baseline; }
    double descent() const { return metrics.height - metrics.baseline; }
    /// The formula drawn at `scale` device pixels per point (the image's device pixel ratio);
    /// a null image when there is nothing to draw or the canvas cannot be made.
    QImage rasterize(double scale) const;
};

/// The engine's colour of a Qt colour, in sRGB; an invalid colour is opaque black.
Color engineColor(const QColor& color);

} // namespace vandrel
