#include "Vandrel/Layout/Layout.h"

#include <algorithm>
#include <cmath>

namespace vandrel {
namespace {

using P = PathCommand;

// A horizontal shaft from x0 to x1 centred on y = cy, thickness t.
void shaft(PathCommands& out, double x0, double x1, double cy, double t) {
    out.push_back(P::moveTo(x0, cy - t / 2));
    out.push_back(P::lineTo(x1, cy - t / 2));
    out.push_back(P::lineTo(x1, cy + t / 2));
    out.push_back(P::lineTo(x0, cy + t / 2));
    out.push_back(P::close());
}

// An arrow head with its tip at x, pointing right (dir 1) or left (dir -1).
void head(PathCommands& out, double x, double cy, double dir, double halfHeight, double length, bool upperOnly, bool lowerOnly) {
    double back = x - dir * length;
    out.push_back(P::moveTo(x, cy));
    out.push_back(P::lineTo(back, lowerOnly ? cy : cy - halfHeight));
    out.push_back(P::lineTo(back + dir * length * 0.25, cy));
    out.push_back(P::lineTo(back, upperOnly ? cy : cy + halfHeight));
    out.push_back(P::close());
}

PathCommands brace(double w, double h, bool over) {
    // A curly brace of width w and height h, its tips at y = 0 and its point at y = -h (over)
    // or +h (under); drawn as a filled outline of constant thickness.
    double s = over ? -1 : 1, t = std::min(0.06, h * 0.3), m = w / 2, r = std::min(h / 2, w / 4);
    PathCommands p;
    p.push_back(P::moveTo(0, 0));
    p.push_back(P::quadTo(0, s * (h / 2), r, s * (h / 2)));
    p.push_back(P::lineTo(m - r, s * (h / 2)));
    p.push_back(P::quadTo(m, s * (h / 2), m, s * h));
    p.push_back(P::quadTo(m, s * (h / 2), m + r, s * (h / 2)));
    p.push_back(P::lineTo(w - r, s * (h / 2)));
    p.push_back(P::quadTo(w, s * (h / 2), w, 0));
    p.push_back(P::lineTo(w - t, 0));
    p.push_back(P::quadTo(w - t, s * (h / 2 - t), w - r, s * (h / 2 - t)));
    p.push_back(P::lineTo(m + r, s * (h / 2 - t)));
    p.push_back(P::quadTo(m, s * (h / 2 - t), m, s * (h - t)));
    p.push_back(P::quadTo(m, s * (h / 2 - t), m - r, s * (h / 2 - t)));
    p.push_back(P::lineTo(r, s * (h / 2 - t)));
    p.push_back(P::quadTo(t, s * (h / 2 - t), t, 0));
    p.push_back(P::close());
    return p;
}

} // namespace

std::optional<LayoutBox> stretchyShape(std::string_view label, double width, const LayoutOptions& options) {
    double w = std::clamp(width, 0.3, 1000.0);
    const double t = 0.04, hh = 0.12, len = 0.25;
    PathCommands p;
    auto has = [&](std::string_view part) { return label.find(part) != std::string_view::npos; };
    bool harpoon = has("harpoon");
    bool both = has("leftright") || has("LeftRight");
    bool left = !both && has("left");
    bool dbl = has("Rightarrow") || has("Leftarrow") || has("LeftRight") || has("Overrightarrow") || has("equal");
    if (has("brace")) {
        bool over = has("over");
        double h = 0.25;
        PathCommands b = brace(w, h, over);
        return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(b), true}, w, over ? h : 0, over ? 0 : h,
                               options.color);
    }
    if (has("hat")) {
        double h = std::min(0.3, 0.1 + w * 0.05);
        p = {P::moveTo(0, 0), P::lineTo(w / 2, -h), P::lineTo(w, 0), P::lineTo(w - 0.04, 0.02),
             P::lineTo(w / 2, -h + 0.05), P::lineTo(0.04, 0.02), P::close()};
        return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(p), true}, w, h, 0.02, options.color);
    }
    if (has("tilde")) {
        double h = 0.12;
        p = {P::moveTo(0, 0), P::cubicTo(w * 0.25, -h * 2, w * 0.5, h, w, -h), P::lineTo(w, -h + 0.04),
             P::cubicTo(w * 0.5, h + 0.04, w * 0.25, -h * 2 + 0.04, 0, 0.04), P::close()};
        return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(p), true}, w, h, 0.05, options.color);
    }
    if (has("segment") || has("equal") || has("arrow") || harpoon || has("mapsto") || has("hook")) {
        if (dbl) {
            shaft(p, left || both ? len * 0.6 : 0, !left ? w - len * 0.6 : w, -0.07, t);
            shaft(p, left || both ? len * 0.6 : 0, !left ? w - len * 0.6 : w, 0.07, t);
            if (!has("equal")) {
                if (!left) head(p, w, 0, 1, 0.18, len, false, false);
                if (left || both) head(p, 0, 0, -1, 0.18, len, false, false);
            }
        } else {
            shaft(p, 0, w, 0, t);
            if (!has("segment")) {
                if (!left) head(p, w, 0, 1, hh, len, harpoon, false);
                if (left || both) head(p, 0, 0, -1, hh, len, harpoon, false);
            } else {
                shaft(p, 0, t, 0, hh * 2);
                shaft(p, w - t, w, 0, hh * 2);
            }
        }
        return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(p), true}, w, 0.2, 0.2, options.color);
    }
    return std::nullopt;
}

} // namespace vandrel
