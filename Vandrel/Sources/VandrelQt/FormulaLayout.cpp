/*
 * Bridges Qt values to the engine: `make` lays out a formula through the shared cache and measures
 * it, and `rasterize` later draws the kept display list at any scale. A parse error is stored
 * instead of thrown.
 */
#include "VandrelQt/FormulaLayout.h"

#include "Vandrel/FormulaCache.h"
#include "Vandrel/VandrelFacade.h"

#include <algorithm>

namespace vandrel {

Color engineColor(const QColor& color) {
    if (!color.isValid()) return Color::black();
    // Converts other colour specs, such as HSV, to RGB before the components are read.
    const QColor c = color.toRgb();
    return Color{float(c.redF()), float(c.greenF()), float(c.blueF()), float(c.alphaF())};
}

FormulaLayout FormulaLayout::make(const QString& latex, MathStyle style, Color color, double fontSize, double padding) {
    FormulaLayout out;
    out.fontSize = fontSize;
    out.padding = padding;
    try {
        out.list = VandrelEngine::displayList(latex.toStdString(), style, color, &FormulaCache::shared());
        out.metrics = DisplayListRenderer::metrics(*out.list, RenderOptions{fontSize, padding, std::nullopt});
    } catch (const ParseError& e) {
        out.error = e;
    }
    return out;
}

QImage FormulaLayout::rasterize(double scale) const {
    // Written as a negation so that a NaN scale is refused too.
    if (!list || !(scale > 0)) return {};
    auto bitmap = ImageRenderer::image(*list, RenderOptions{fontSize, padding, std::nullopt}, scale);
    if (!bitmap || bitmap->width <= 0 || bitmap->height <= 0) return {};
    // The renderer writes premultiplied RGBA rows; the image takes its own copy.
    QImage image = QImage(bitmap->pixels.data(), bitmap->width, bitmap->height, bitmap->width * 4,
                          QImage::Format_RGBA8888_Premultiplied)
                       .copy();
    // A bitmap 100 pixels wide at scale 2 then counts as 50 points.
    image.setDevicePixelRatio(scale);
    return image;
}

} // namespace vandrel
