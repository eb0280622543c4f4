/*
 * Builds symbols that are drawn from paths, rules and scaled letters instead of a single font
 * glyph. Each function works out a shape in em with y pointing down from the baseline, wraps it in
 * boxes and then sets the outer size by hand, because overlapping parts make the natural sum of
 * widths wrong or fragile. The resulting boxes are later walked by toDisplayList, which reads
 * these sizes and offsets.
 */
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Layout/SvgPathParser.h"

#include <algorithm>
#include <cmath>

namespace vandrel {
namespace {

using P = PathCommand;

// A circle of radius r through (2r, cy), drawn as four cubic curves.
PathCommands circlePath(double r, double cx, double cy) {
    // With this control distance a cubic curve follows a quarter circle closely.
    double k = 0.5523 * r;
    return {P::moveTo(cx + r, cy),
            P::cubicTo(cx + r, cy - k, cx + k, cy - r, cx, cy - r),
            P::cubicTo(cx - k, cy - r, cx - r, cy - k, cx - r, cy),
            P::cubicTo(cx - r, cy + k, cx - k, cy + r, cx, cy + r),
            P::cubicTo(cx + k, cy + r, cx + r, cy + k, cx + r, cy),
            P::close()};
}

LayoutBox pathBox(PathCommands p, bool fill, double w, double h, double d, Color c) {
    return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(p), fill}, w, h, d, c);
}

} // namespace

LayoutBox layoutTextcircled(const LayoutBox& box, const LayoutOptions& options) {
    double w = box.width, ht = box.height, dp = box.depth;
    // `a` is how far the middle of the content lies above the baseline. Content 0.5 wide and 0.7
    // high with no depth gives r = 0.45 and a = 0.35, so the circle has height 0.8 and depth 0.1.
    double r = std::max(std::max(w, ht + dp) / 2 + 0.1, 0.35), a = (ht - dp) / 2;
    double h = r + std::max(a, 0.0), d = std::max(0.0, r - a);
    LayoutBox circle = pathBox(circlePath(r, r, -a), false, 2 * r, h, d, options.color);
    // After the circle the pen is at 2r. The kern takes it back to the left edge and then in by
    // half the free width: with r = 0.45 and w = 0.5 it is -0.7, so the content starts at 0.2.
    LayoutBox out = makeHBox({circle, LayoutBox::kern((2 * r - w) / 2 - 2 * r), box});
    out.width = 2 * r;
    out.height = h;
    out.depth = d;
    out.color = options.color;
    return out;
}

LayoutBox makeShortmidBox(const LayoutOptions& options) {
    std::string text = "M145 15 v585 v0 v585 c2.667,10,9.667,15,21,15 c10,0,16.667,-5,20,-15 v-585 v-0 v-585 "
                       "c-2.667,-10,-9.667,-15,-21,-15 c-10,0,-16.667,5,-20,15z M188 15 H145 v585 v0 v585 h43z";
    // Height plus depth is 0.675 in total. An axis height of 0.25 gives depth 0.0875 and height
    // 0.5875, which puts the middle of the box exactly on the axis.
    double e = std::max(0.0, 0.3375 - options.metrics().axisHeight);
    PathCommands p = scaled(parseSvgPath(text), 0.001);
    double height = 0.675 - e, k = (height + e) / 1.17;
    for (auto& c : p) {
        if (c.type == PathCommand::Type::close) continue;
        // Maps the path, whose y runs down from its top, to baseline coordinates. The control
        // points need the same mapping as the end points, or the rounded ends would be distorted.
        c.y = k * c.y - height;
        c.y1 = k * c.y1 - height;
        c.y2 = k * c.y2 - height;
    }
    return pathBox(std::move(p), true, 0.22222, height, e, options.color);
}

LayoutBox makeCorrespondsSymbol(const LayoutOptions& options) {
    PathCommands arc{P::moveTo(0.02, 0), P::cubicTo(0.18, -0.34, 0.64, -0.34, 0.8, 0)};
    content::ProofTree t;
    // Positions in a proof tree count down from the top of the box. With a height of 0.55, the arc
    // ends 0.19 above the baseline and the two rules lie on either side of it.
    t.children.push_back(PlacedBox{pathBox(std::move(arc), false, 1.16, 0.36, 0, options.color), 0, 0.36});
    t.rules.push_back(ProofRule{0.28, 0.48, 0.86, 0.055, false});
    t.rules.push_back(ProofRule{0.28, 0.68, 0.86, 0.055, false});
    return LayoutBox::make(BoxKind::proofTree, std::move(t), 1.16, 0.55, 0.24, options.color);
}

LayoutBox makeMeasuredBySymbol(const LayoutOptions& options) {
    CharMetrics m = metrics(FontId::mainRegular, 'm').value_or(CharMetrics{0, 0.43, 0, 0, 0.78});
    LayoutBox letter = LayoutBox::glyph(FontId::mainRegular, 'm', m.width, m.height, m.depth, options.color);
    const double s = 0.61;
    // The outer box must carry the scaled size, since parents place it by that size while the
    // letter inside keeps its own units.
    double sw = m.width * s, sh = m.height * s;
    LayoutBox small = LayoutBox::make(BoxKind::scaled, content::Scaled{std::move(letter), s}, sw, sh, m.depth * s, options.color);
    content::ProofTree t;
    t.children.push_back(PlacedBox{std::move(small), (0.98 - sw) / 2, sh + 0.02});
    t.rules.push_back(ProofRule{0.06, 0.55, 0.86, 0.055, false});
    t.rules.push_back(ProofRule{0.06, 0.78, 0.86, 0.055, false});
    return LayoutBox::make(BoxKind::proofTree, std::move(t), 0.98, 0.56, 0.3, options.color);
}

LayoutBox layoutImageofOrigof(bool imageof, const LayoutOptions& options) {
    auto disc = [&](bool filled) {
        double r = filled ? 0.1125 : 0.09375;
        return pathBox(circlePath(r, 0.1125, -0.2625), filled, 0.225, 0.375, 0, options.color);
    };
    // The middle of the bar is at 0.2425 + 0.04 / 2 = 0.2625, the height of the disc centres. The
    // widths add up to 0.225 + 0.25 + 0.225 = 0.7.
    LayoutBox bar = LayoutBox::rule(0.25, 0.375, 0, 0.04, 0.2425, options.color);
    LayoutBox box = makeHBox({disc(imageof), bar, disc(!imageof)});
    box.width = 0.7;
    box.height = 0.375;
    box.depth = 0;
    box.color = options.color;
    return box;
}

LayoutBox layoutPhase(const ParseNode& bodyNode, const LayoutOptions& options) {
    LayoutBox body = layoutGuarded(bodyNode, options);
    const auto& mc = options.metrics();
    double x = mc.xHeight, l = 0.6 / mc.ptPerEm;
    double bw = body.width, bh = body.height, bd = body.depth;
    // L is the full height of the angle, M its width and E its depth below the baseline. The
    // slanted stroke leans over L / 2, and the body follows after a gap of l.
    double L = 0.35 * x + l + bh + bd, M = bw + l + L / 2, E = 0.35 * x + l + bd;
    double Y = std::max(80.0, std::floor(1000 * L)), u = L / Y;
    double cap = std::min(M, 400000 * u);
    // Converts path units to em: y = Y lands on the bottom edge E and y = 0 on the top, E - L. The
    // far x of 400000 is cut back to the box width.
    auto pt = [&](double px, double py) { return std::pair{std::min(px * u, cap), E - (Y - py) * u}; };
    PathCommands p;
    const double pts[][2] = {{400000, Y}, {0, Y}, {Y / 2, 0}, {Y / 2 + 65, 45}, {145, Y - 80}, {400000, Y - 80}};
    for (size_t i = 0; i < 6; ++i) {
        auto [px, py] = pt(pts[i][0], pts[i][1]);
        p.push_back(i == 0 ? P::moveTo(px, py) : P::lineTo(px, py));
    }
    p.push_back(P::close());
    LayoutBox angle = pathBox(std::move(p), true, M, L - E, E, options.color);
    double h = std::max(bh, L - E), d = std::max(bd, E);
    // Brings the pen from M back to L / 2 + l, so the body ends exactly at the right edge M.
    LayoutBox box = makeHBox({angle, LayoutBox::kern(-M + L / 2 + l), body});
    box.width = M;
    box.height = h;
    box.depth = d;
    box.color = options.color;
    return box;
}

LayoutBox layoutAngl(const ParseNode& bodyNode, const LayoutOptions& options) {
    LayoutBox body = layoutGuarded(bodyNode, options);
    // Sizes and path are read from the body before it is moved into the content below. The minimum
    // width keeps a visible corner over an empty body.
    double W = std::max(body.width, 0.3), h = body.height + 0.1, d = body.depth;
    PathCommands p{P::moveTo(0, -(body.height + 0.1)), P::lineTo(W, -(body.height + 0.1)), P::lineTo(W, body.depth + 0.3)};
    return LayoutBox::make(BoxKind::angl, content::Angl{std::move(p), std::move(body)}, W, h, d, options.color);
}

} // namespace vandrel
