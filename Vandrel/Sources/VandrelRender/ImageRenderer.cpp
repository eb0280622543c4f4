#include "VandrelRender/ImageRenderer.h"

#include "Vandrel/VandrelFacade.h"
#include "VandrelRender/FastPNGEncoder.h"
#include "VandrelRender/VandrelFontProvider.h"

#include <algorithm>
#include <cmath>

namespace vandrel {

RenderMetrics DisplayListRenderer::metrics(const DisplayList& list, const RenderOptions& o) {
    double f = o.fontSize, p = o.padding;
    return {std::max(1.0, 2 * p + f * list.width), std::max(1.0, 2 * p + f * (list.height + list.depth)),
            std::max(0.0, p + f * list.height)};
}

namespace {

// Composites a colour glyph's own bitmap, scaled from its strike to `px` pixels per em, with its
// origin at (X, Y); `alpha` fades it as a whole (its colours are its own).
void drawColorGlyph(Bitmap& canvas, const ColorGlyph& glyph, double X, double Y, double px, float alpha) {
    if (glyph.width <= 0 || glyph.height <= 0 || !(px > 0) || !(glyph.ppem > 0)) return;
    const double s = px / glyph.ppem; // canvas pixels per strike pixel
    const double left = X + glyph.left * s, top = Y - glyph.top * s;
    const double right = left + glyph.width * s, bottom = top + glyph.height * s;
    const int x0 = std::max(0, int(std::floor(left))), x1 = std::min(canvas.width, int(std::ceil(right)));
    const int y0 = std::max(0, int(std::floor(top))), y1 = std::min(canvas.height, int(std::ceil(bottom)));
    const float a = std::isfinite(alpha) ? std::clamp(alpha, 0.0f, 1.0f) : 1.0f;
    for (int y = y0; y < y1; ++y) {
        // The strike pixels under this canvas row, weighted by how much of each the row covers.
        const double sy0 = (y - top) / s, sy1 = (y + 1 - top) / s;
        for (int x = x0; x < x1; ++x) {
            const double sx0 = (x - left) / s, sx1 = (x + 1 - left) / s;
            double acc[4] = {0, 0, 0, 0}, area = 0;
            for (int sy = std::max(0, int(std::floor(sy0))); sy < std::min(glyph.height, int(std::ceil(sy1))); ++sy) {
                const double wy = std::min(sy1, double(sy + 1)) - std::max(sy0, double(sy));
                for (int sx = std::max(0, int(std::floor(sx0))); sx < std::min(glyph.width, int(std::ceil(sx1))); ++sx) {
                    const double w = wy * (std::min(sx1, double(sx + 1)) - std::max(sx0, double(sx)));
                    const uint8_t* p = &glyph.rgba[(size_t(sy) * size_t(glyph.width) + size_t(sx)) * 4];
                    for (int c = 0; c < 4; ++c) acc[c] += w * p[c];
                    area += w;
                }
            }
            const double cell = (sx1 - sx0) * (sy1 - sy0); // the whole canvas pixel, in strike pixels
            if (area <= 0 || cell <= 0) continue;
            uint8_t* d = &canvas.pixels[(size_t(y) * size_t(canvas.width) + size_t(x)) * 4];
            const double srcA = acc[3] / cell * a / 255.0;
            for (int c = 0; c < 4; ++c)
                d[c] = uint8_t(std::clamp(std::lround(acc[c] / cell * a + d[c] * (1 - srcA)), 0L, 255L));
        }
    }
}

} // namespace

void DisplayListRenderer::draw(const DisplayList& list, Bitmap& bitmap, const RenderOptions& o, double scale,
                               VandrelFontProvider* provider) {
    Rasterizer r(bitmap);
    const double k = scale;  // pixels per point
    const double f = o.fontSize * k, p = o.padding * k;
    // The formula hangs from the top of its unrounded height, measured up from the bitmap's bottom
    // edge: the part of a pixel that rounding the height up adds lies at the top.
    const double H = std::max(1.0, (list.height + list.depth) * o.fontSize + 2 * o.padding) * k;
    const double py = p + (std::isfinite(H) ? bitmap.height - H : 0.0);
    if (o.backgroundColor) {
        r.addRect(0, 0, bitmap.width, bitmap.height);
        r.fill(*o.backgroundColor);
    }
    auto& fonts = provider ? *provider : VandrelFontProvider::shared();
    for (const auto& item : list.items) {
        if (auto g = std::get_if<GlyphItem>(&item)) {
            FontId font = fontIdFrom(g->font).value_or(FontId::mainRegular);
            uint32_t scalar = ttfGlyphScalar(font, g->charCode);
            double X = p + f * g->x, Y = py + f * g->y, px = f * g->scale;
            if (auto outline = fonts.outline(font, scalar)) {
                if (outline->empty()) continue;
                r.addPath(*outline, X, Y, px);
            } else if (auto color = fonts.fallbackColorGlyph(scalar)) {
                drawColorGlyph(bitmap, *color, X, Y, px, g->color.a);
                continue;
            } else if (auto system = fonts.fallbackOutline(scalar); system && !system->empty()) {
                r.addPath(*system, X, Y, px);
            } else {
                continue; // no installed font has the character: nothing is drawn for it
            }
            r.fill(g->color);
        } else if (auto l = std::get_if<LineItem>(&item)) {
            // A rule is never thinner than half a point, so that thin rules stay visible at small sizes.
            double X = p + f * l->x, Y = py + f * l->y, W = f * l->width, T = std::max(0.5 * k, f * l->thickness);
            if (!l->dashed) {
                r.addRect(X, Y - T / 2, W, T);
            } else {
                double dash = 3 * T;
                for (double d = 0; d < W && d / dash < 100000; d += 2 * dash) r.addRect(X + d, Y - T / 2, std::min(dash, W - d), T);
            }
            r.fill(l->color);
        } else if (auto rc = std::get_if<RectItem>(&item)) {
            // A rectangle is never narrower or shorter than one point.
            r.addRect(p + f * rc->x, py + f * rc->y, std::max(k, f * rc->width), std::max(k, f * rc->height));
            r.fill(rc->color);
        } else if (auto pi = std::get_if<PathItem>(&item)) {
            double X = p + f * pi->x, Y = py + f * pi->y;
            if (pi->fill) {
                // Each subpath is filled on its own, so overlapping pieces never cut holes.
                PathCommands run;
                for (size_t i = 0; i <= pi->commands.size(); ++i) {
                    bool boundary = i == pi->commands.size() || (pi->commands[i].type == PathCommand::Type::moveTo && !run.empty());
                    if (boundary && !run.empty()) {
                        r.addPath(run, X, Y, f);
                        r.fill(pi->color);
                        run.clear();
                    }
                    if (i < pi->commands.size()) run.push_back(pi->commands[i]);
                }
            } else {
                r.addStroke(pi->commands, X, Y, f, 1.5 * k);
                r.fill(pi->color);
            }
        }
    }
}

Bitmap ImageRenderer::render(const DisplayList& list, const RenderOptions& options, double displayScale,
                             VandrelFontProvider* fonts) {
    RenderMetrics m = DisplayListRenderer::metrics(list, options);
    double w = std::ceil(m.width * displayScale), h = std::ceil(m.height * displayScale);
    if (!std::isfinite(w) || !std::isfinite(h) || !(displayScale > 0))
        throw RenderError("The formula image has no finite size.");
    if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
        throw RenderError("The formula image would be too large (" + std::to_string(std::llround(std::min(w, 1e15))) + " x " +
                          std::to_string(std::llround(std::min(h, 1e15))) + " pixels).");
    Bitmap b;
    b.width = std::max(1, int(w));
    b.height = std::max(1, int(h));
    b.pixels.assign(size_t(b.width) * size_t(b.height) * 4, 0);
    DisplayListRenderer::draw(list, b, options, displayScale, fonts);
    return b;
}

std::optional<Bitmap> ImageRenderer::image(const DisplayList& list, const RenderOptions& options, double displayScale) {
    try {
        return render(list, options, displayScale);
    } catch (const RenderError&) {
        return std::nullopt;
    }
}

std::optional<Bitmap> ImageRenderer::image(const std::string& latex, MathStyle style, Color color,
                                           const RenderOptions& options, double displayScale) {
    return image(VandrelEngine::displayList(latex, style, color), options, displayScale);
}

std::optional<std::vector<uint8_t>> ImageRenderer::png(const DisplayList& list, const RenderOptions& options,
                                                       double displayScale) {
    auto b = image(list, options, displayScale);
    if (!b) return std::nullopt;
    return FastPNGEncoder::png(*b);
}

std::optional<std::vector<uint8_t>> ImageRenderer::png(const std::string& latex, MathStyle style,
                                                       const RenderOptions& options, double displayScale) {
    return png(VandrelEngine::displayList(latex, style, Color::black()), options, displayScale);
}

std::vector<std::optional<std::vector<uint8_t>>> ImageRenderer::pngs(const std::vector<std::string>& latex, MathStyle style,
                                                                     Color color, const RenderOptions& options,
                                                                     double displayScale, FormulaCache* cache) {
    // Each formula is laid out and drawn on the worker that takes it; a formula that does not
    // parse leaves its entry absent.
    std::vector<std::optional<std::vector<uint8_t>>> out(latex.size());
    VandrelEngine::forEachIndexInParallel(latex.size(), [&](size_t i) {
        try {
            out[i] = png(VandrelEngine::displayList(latex[i], style, color, cache), options, displayScale);
        } catch (const ParseError&) {
        }
    });
    return out;
}

} // namespace vandrel
