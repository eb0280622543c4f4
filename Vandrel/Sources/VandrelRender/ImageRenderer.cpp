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

// A missing glyph is drawn as an outlined box of the glyph's advance and height.
void drawFallbackGlyph(Rasterizer& r, const GlyphItem& g, double X, double Y, double px) {
    FontId font = fontIdFrom(g.font).value_or(FontId::mainRegular);
    CharMetrics m = vandrel::metrics(font, g.charCode).value_or(CharMetrics{0, 0.7, 0, 0, 0.5});
    double w = std::max(0.3, m.width) * px * 0.9, h = std::max(0.4, m.height + m.depth) * px;
    double top = Y - m.height * px, t = std::max(1.0, px * 0.05);
    double x0 = X + px * 0.05 * std::max(0.3, m.width);
    r.addRect(x0, top, w, t);
    r.addRect(x0, top + h - t, w, t);
    r.addRect(x0, top + t, t, h - 2 * t);
    r.addRect(x0 + w - t, top + t, t, h - 2 * t);
}

} // namespace

void DisplayListRenderer::draw(const DisplayList& list, Bitmap& bitmap, const RenderOptions& o, double scale) {
    Rasterizer r(bitmap);
    const double k = scale;  // pixels per point
    const double f = o.fontSize * k, p = o.padding * k;
    if (o.backgroundColor) {
        r.addRect(0, 0, bitmap.width, bitmap.height);
        r.fill(*o.backgroundColor);
    }
    auto& fonts = VandrelFontProvider::shared();
    for (const auto& item : list.items) {
        if (auto g = std::get_if<GlyphItem>(&item)) {
            FontId font = fontIdFrom(g->font).value_or(FontId::mainRegular);
            uint32_t scalar = ttfGlyphScalar(font, g->charCode);
            double X = p + f * g->x, Y = p + f * g->y, px = f * g->scale;
            if (auto outline = fonts.outline(font, scalar)) {
                if (outline->empty()) continue;
                r.addPath(*outline, X, Y, px);
            } else if (auto system = fonts.fallbackOutline(scalar); system && !system->empty()) {
                r.addPath(*system, X, Y, px);
            } else {
                drawFallbackGlyph(r, *g, X, Y, px);
            }
            r.fill(g->color);
        } else if (auto l = std::get_if<LineItem>(&item)) {
            double X = p + f * l->x, Y = p + f * l->y, W = f * l->width, T = f * l->thickness;
            if (!l->dashed) {
                r.addRect(X, Y - T / 2, W, T);
            } else {
                double dash = std::max(1.0, 3 * T);
                for (double d = 0; d < W && d / dash < 100000; d += 2 * dash) r.addRect(X + d, Y - T / 2, std::min(dash, W - d), T);
            }
            r.fill(l->color);
        } else if (auto rc = std::get_if<RectItem>(&item)) {
            r.addRect(p + f * rc->x, p + f * rc->y, f * rc->width, f * rc->height);
            r.fill(rc->color);
        } else if (auto pi = std::get_if<PathItem>(&item)) {
            double X = p + f * pi->x, Y = p + f * pi->y;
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

Bitmap ImageRenderer::render(const DisplayList& list, const RenderOptions& options, double displayScale) {
    RenderMetrics m = DisplayListRenderer::metrics(list, options);
    double w = std::ceil(m.width * displayScale), h = std::ceil(m.height * displayScale);
    if (!std::isfinite(w) || !std::isfinite(h) || !(displayScale > 0))
        throw RenderError("The formula image has no finite size.");
    if (w > kMaxSide || h > kMaxSide || w * h > kMaxPixels)
        throw RenderError("The formula image would be too large (" + std::to_string(std::llround(std::min(w, 1e15))) + " x " +
                          std::to_string(std::llround(std::min(h, 1e15))) + " pixels).");
    if (std::string missing = VandrelFontProvider::shared().missingFontsMessage(); !missing.empty())
        throw RenderError(missing);
    Bitmap b;
    b.width = std::max(1, int(w));
    b.height = std::max(1, int(h));
    b.pixels.assign(size_t(b.width) * size_t(b.height) * 4, 0);
    DisplayListRenderer::draw(list, b, options, displayScale);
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
    auto lists = VandrelEngine::displayLists(latex, style, color, cache);
    std::vector<std::optional<std::vector<uint8_t>>> out;
    out.reserve(lists.size());
    for (const auto& r : lists) {
        if (auto l = std::get_if<DisplayList>(&r)) out.push_back(png(*l, options, displayScale));
        else out.push_back(std::nullopt);
    }
    return out;
}

} // namespace vandrel
