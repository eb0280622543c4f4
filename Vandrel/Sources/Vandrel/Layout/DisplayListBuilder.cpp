/*
 * Flattens a tree of layout boxes into positioned drawing items, then fits the reported size to
 * what is painted. The emitter walks the tree recursively, passing down the left end of each
 * baseline and an accumulated scale; box sizes are in the box's own units and must be multiplied
 * by that scale. Afterwards the bounds of the items are measured, and everything is shifted so
 * that nothing starts left of or above the origin. y grows downward throughout. Items are appended
 * in painting order, so backgrounds have to be emitted before the content they lie behind.
 */
#include "Vandrel/Layout/Layout.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace vandrel {
namespace {

struct Emitter {
    std::vector<DisplayItem> items;
    bool truncated = false;
    // Must be set before the first emit, which compares the stack against it at each level of the
    // recursion.
    uintptr_t floor = 0;

    void line(double x, double y, double w, double t, Color c, bool dashed = false) {
        items.emplace_back(LineItem{x, y, w, t, c, dashed});
    }
    void rect(double x, double y, double w, double h, Color c) { items.emplace_back(RectItem{x, y, w, h, c}); }

    void emit(const LayoutBox& box, double x, double y, double s) {
        // A very deep tree stops here instead of overflowing the stack. The subtree is left out,
        // its siblings are still tried, and the flag reaches the caller through the list.
        if (!stackAboveFloor(floor)) {
            truncated = true;
            return;
        }
        const double W = box.width, H = box.height, D = box.depth;
        switch (box.kind) {
        case BoxKind::hbox: {
            double pen = x;
            for (const auto& c : box.as<content::HBox>().children) {
                emit(c, pen, y, s);
                // The advance uses the declared width, which may be negative for a kern; that is
                // how parts are laid over each other, as in layoutTextcircled.
                pen += s * c.width;
            }
            break;
        }
        case BoxKind::vbox: {
            const auto& children = box.as<content::VBox>().children;
            // The walk starts at the top edge. For each box the pen goes down by its height to
            // reach the baseline and then by its depth; an entry without a box is plain vertical
            // space.
            double cy = y - s * H;
            for (const auto& c : children) {
                if (!c.box) {
                    cy += s * c.kern;
                    continue;
                }
                cy += s * c.box->height;
                emit(*c.box, x + s * c.shift, cy, s);
                cy += s * c.box->depth;
            }
            break;
        }
        case BoxKind::glyph: {
            const auto& g = box.as<content::Glyph>();
            items.emplace_back(GlyphItem{x, y, s, std::string(rawValue(g.fontId)), g.charCode, box.color});
            break;
        }
        case BoxKind::rule: {
            const auto& r = box.as<content::Rule>();
            // A line item is placed by its vertical middle, hence the half thickness on top of the
            // raise.
            line(x, y - s * (r.raise + r.thickness / 2), s * W, s * r.thickness, box.color);
            break;
        }
        case BoxKind::fraction: {
            const auto& f = box.as<content::Fraction>();
            // Numerator and denominator have scales of their own, but their shifts are in the
            // units of the fraction. A numerator 0.8 wide at scale 0.7 in a fraction 1 wide starts
            // at (1 - 0.56) / 2 = 0.22.
            double S = s * W, sn = s * f.numerScale, sd = s * f.denomScale;
            emit(f.numer, x + (S - f.numer.width * sn) / 2, y - s * f.numerShift, sn);
            emit(f.denom, x + (S - f.denom.width * sd) / 2, y + s * f.denomShift, sd);
            // A thickness of zero means a stack without a bar, so no line is emitted.
            if (f.barThickness > 0) line(x, y - 0.25 * s, S, s * f.barThickness, box.color);
            break;
        }
        case BoxKind::supSub: {
            const auto& p = box.as<content::SupSub>();
            double xb = p.centerScripts ? x + s * (W - p.base.width) / 2 : x;
            emit(p.base, xb, y, s);
            if (p.sup) {
                double sp = s * p.supScale;
                // Beside the base, the superscript moves right by the italic correction while the
                // subscript uses its own kern, so the two may start at different places.
                double sx = p.centerScripts ? x + (s * W - p.sup->width * sp) / 2 : xb + s * (p.base.width + p.italicCorrection);
                emit(*p.sup, sx, y - s * p.supShift, sp);
            }
            if (p.sub) {
                double sb = s * p.subScale;
                double sx = p.centerScripts ? x + (s * W - p.sub->width * sb) / 2 : xb + s * p.base.width + s * p.subHKern;
                emit(*p.sub, sx, y + s * p.subShift, sb);
            }
            break;
        }
        case BoxKind::radical: {
            const auto& r = box.as<content::Radical>();
            double xr = x + s * r.indexOffset, t = r.ruleThickness;
            if (r.index) emit(*r.index, xr + s * 5.0 / 18.0, y - 0.6 * s * (H - D), s * r.indexScale);
            // Picks the smallest surd expected to cover the content: an inner height of 1.3 takes
            // Size1, and 2.7 or more takes Size4.
            FontId font = r.innerHeight < 1.1   ? FontId::mainRegular
                          : r.innerHeight < 1.5 ? FontId::size1Regular
                          : r.innerHeight < 2.1 ? FontId::size2Regular
                          : r.innerHeight < 2.7 ? FontId::size3Regular
                                                : FontId::size4Regular;
            auto m = metrics(font, 0x221A);
            // Pieces are tried only when the chosen glyph is too short. tallSurd adds nothing when
            // it returns false, so the single glyph can then be drawn in its place.
            if (!(m && r.innerHeight > m->height + m->depth + 1e-6 && tallSurd(xr, y - s * (H - t), s, r.innerHeight, box.color))) {
                // Puts the top of the glyph level with the top of the vinculum, H - t above the
                // baseline. With H = 1.2, t = 0.04 and g = 0.8, the glyph's own baseline is raised
                // by 0.36. Without metrics the glyph stays on the baseline.
                double g = m ? m->height : H - t;
                items.emplace_back(GlyphItem{xr, y - s * (H - t - g), s, std::string(rawValue(font)), 0x221A, box.color});
            }
            // The body is aligned to the right edge, which leaves the space before it to the sign
            // and its index.
            double bx = x + s * (W - r.body.width);
            line(bx, y - s * (H - t) + s * t / 2, s * r.body.width, s * t, box.color);
            emit(r.body, bx, y, s);
            break;
        }
        case BoxKind::opLimits: {
            const auto& o = box.as<content::OpLimits>();
            // A positive baseShift lowers the operator, and both limits below are measured from
            // its shifted edges.
            emit(o.base, x + s * (W - o.base.width) / 2, y + s * o.baseShift, s);
            if (o.sup) {
                double sp = s * o.supScale;
                // The upper limit moves right by half the slant and the lower one left by the same
                // amount, following a leaning operator. Its bottom edge ends up supKern above the
                // top of the base.
                emit(*o.sup, x + (s * W - o.sup->width * sp) / 2 + s * o.slant / 2,
                     y - s * (o.base.height - o.baseShift) - s * o.supKern - o.sup->depth * sp, sp);
            }
            if (o.sub) {
                double sb = s * o.subScale;
                emit(*o.sub, x + (s * W - o.sub->width * sb) / 2 - s * o.slant / 2,
                     y + s * (o.baseShift + o.base.depth) + s * o.subKern + o.sub->height * sb, sb);
            }
            break;
        }
        case BoxKind::accent: {
            const auto& a = box.as<content::Accent>();
            emit(a.base, x, y, s);
            double ax = x + s * (a.base.width - a.accent.width) / 2, ay;
            if (a.isBelow) {
                // Leaves the gap between the bottom of the base and the top of the accent, so the
                // accent's full height is added to reach its baseline.
                ay = y + s * (a.underGapEm + a.base.depth) + s * a.accent.height;
            } else {
                ax += s * a.skew;
                // An accent taller than 0.35 is lowered by the excess: height 0.7 drops it by
                // 0.35, height 0.2 not at all. An accent with practically no height hangs below
                // its baseline, so it is lifted by its depth instead.
                ay = a.accent.height > 0.001
                         ? y - s * a.clearance + s * (a.accent.height - std::min(a.accent.height, 0.35))
                         : y - s * a.clearance - s * a.accent.depth;
            }
            emit(a.accent, ax, ay, s);
            break;
        }
        case BoxKind::leftRight: {
            const auto& lr = box.as<content::LeftRight>();
            double pen = x;
            emit(lr.left, pen, y, s);
            pen += s * lr.left.width;
            emit(lr.inner, pen, y, s);
            pen += s * lr.inner.width;
            emit(lr.right, pen, y, s);
            break;
        }
        case BoxKind::array: emitArray(box, box.as<content::Array>().layout, x, y, s); break;
        case BoxKind::svgPath: {
            const auto& p = box.as<content::SvgPath>();
            items.emplace_back(PathItem{x, y, scaled(p.commands, s), p.fill, box.color});
            break;
        }
        case BoxKind::framed: {
            const auto& f = box.as<content::Framed>();
            double Sw = s * W, Sh = s * H, Sd = s * D, top = y - Sh;
            // The background goes first so that the border and the body are painted over it.
            if (f.bgColor) rect(x, top, Sw, Sh + Sd, *f.bgColor);
            if (f.hasBorder) {
                double b = s * f.borderThickness;
                // The four sides lie inside the box, so the border does not enlarge it. The body
                // therefore has to be moved in by the border as well as the padding.
                rect(x, top, Sw, b, f.borderColor);
                rect(x, y + Sd - b, Sw, b, f.borderColor);
                rect(x, top, b, Sh + Sd, f.borderColor);
                rect(x + Sw - b, top, b, Sh + Sd, f.borderColor);
                emit(f.body, x + s * (f.padding + f.borderThickness), y, s);
            } else {
                emit(f.body, x + s * f.padding, y, s);
            }
            break;
        }
        case BoxKind::raiseBox: {
            const auto& r = box.as<content::RaiseBox>();
            emit(r.body, x, y - s * r.shift, s);
            break;
        }
        case BoxKind::scaled: {
            const auto& c = box.as<content::Scaled>();
            // The only change is the scale. The size of the outer box is expected to be multiplied
            // already, as in makeMeasuredBySymbol.
            emit(c.body, x, y, s * c.childScale);
            break;
        }
        case BoxKind::angl: {
            const auto& a = box.as<content::Angl>();
            items.emplace_back(PathItem{x, y, scaled(a.pathCommands, s), false, box.color});
            emit(a.body, x, y, s);
            break;
        }
        case BoxKind::overline: {
            const auto& o = box.as<content::Overline>();
            emit(o.body, x, y, s);
            // The line's middle is 2.5 thicknesses above the body and half a thickness belongs to
            // the line itself, which leaves a clear gap of two.
            line(x, y - s * (o.body.height + 2.5 * o.ruleThickness), s * W, s * o.ruleThickness, box.color);
            break;
        }
        case BoxKind::underline: {
            const auto& u = box.as<content::Underline>();
            emit(u.body, x, y, s);
            // The offset runs from the bottom of the body to the middle of the line, not to its
            // upper edge.
            line(x, y + s * (u.body.depth + u.offset), s * W, s * u.ruleThickness, box.color);
            break;
        }
        case BoxKind::proofTree: {
            const auto& p = box.as<content::ProofTree>();
            double top = y - s * H;
            // Children give the distance of their baseline from the top of the tree, and rules
            // that of their middle.
            for (const auto& c : p.children) emit(c.box, x + s * c.x, top + s * c.baselineY, s);
            for (const auto& r : p.rules) line(x + s * r.x, top + s * r.y, s * r.width, s * r.thickness, box.color, r.dashed);
            break;
        }
        // A degraded box paints nothing but marks the list as incomplete, which also keeps
        // FormulaCache from storing it.
        case BoxKind::degraded: truncated = true; break;
        // Neither kind paints anything; a kern does its work through the width that the hbox case
        // adds to the pen.
        case BoxKind::kern: case BoxKind::empty: break;
        }
    }

    // A radical sign taller than the largest surd glyph, built as TeX builds it from the extension
    // font's pieces: the top with the start of the vinculum, as many copies of the vertical bar as the
    // height needs (the last one overlapping its neighbour), and the bottom with the slanted stroke.
    // The sign runs from `top` down by `length` em. False when a piece is missing.
    bool tallSurd(double x, double top, double s, double length, Color color) {
        auto recipe = extensibleRecipe(0x221A);
        if (!recipe || !recipe->top || !recipe->repeat || !recipe->bottom) return false;
        auto mt = metrics(FontId::size4Regular, recipe->top), mr = metrics(FontId::size4Regular, recipe->repeat),
             mb = metrics(FontId::size4Regular, recipe->bottom);
        // Checked before the first piece is added, since the caller relies on a false result
        // leaving the items untouched. The bar must also have a positive height because it is a
        // divisor below.
        if (!mt || !mr || !mb || !(mr->height + mr->depth > 0)) return false;
        const std::string font(rawValue(FontId::size4Regular));
        auto piece = [&](uint32_t cp, const CharMetrics& m, double pieceTop) {
            items.emplace_back(GlyphItem{x, pieceTop + s * m.height, s, font, cp, color});
        };
        // Distances from the top of the sign: bars fill the stretch between `from`, the end of the
        // top piece, and `to`, the start of the bottom piece.
        const double rep = mr->height + mr->depth, from = mt->height + mt->depth, to = length - (mb->height + mb->depth);
        piece(recipe->top, *mt, top);
        // Bars up to 1,000 em: a taller sign only comes from absurd input and would cost items without limit.
        const double count = std::min(std::ceil(std::max(0.0, to - from) / rep), std::ceil(1000 / rep));
        // With rep = 0.6, from = 1 and to = 3.2, four bars are needed, at 1, 1.6, 2.2 and 2.6. The
        // last is pulled up from 2.8 so that it ends exactly at `to`.
        for (int i = 0; i < int(count); ++i) piece(recipe->repeat, *mr, top + s * std::min(from + i * rep, to - rep));
        piece(recipe->bottom, *mb, top + s * to);
        return true;
    }

    void emitArray(const LayoutBox& box, const ArrayLayout& A, double x, double y, double s) {
        const double t = s * A.ruleThickness;
        const double top = y - s * A.offset;
        // Holds the top of each row and then the bottom of the last, so n rows give n + 1 entries
        // and a rule can also follow the final row.
        std::vector<double> bounds{top};
        for (size_t i = 0; i < A.rowHeights.size() && i < A.rowDepths.size(); ++i)
            bounds.push_back(bounds.back() + s * (A.rowHeights[i] + A.rowDepths[i]));
        for (size_t i = 0; i < A.hlinesBeforeRow.size() && i < bounds.size(); ++i) {
            const auto& rules = A.hlinesBeforeRow[i];
            double step = t + s * A.doubleRuleSep;
            // Rules before the first row stack downward from the top edge. At later boundaries the
            // last rule lies on the boundary and the others above it: two rules sit at bounds[i] -
            // step and bounds[i].
            double first = i == 0 ? bounds[0] : bounds[i] - double(rules.size() > 0 ? rules.size() - 1 : 0) * step;
            for (size_t k = 0; k < rules.size(); ++k)
                line(x, first + double(k) * step, s * A.arrayInnerWidth, t, box.color, rules[k]);
        }
        const double span = s * (box.height + box.depth);
        double widthSum = 0;
        for (size_t j = 0; j < A.colSeparators.size(); ++j) {
            // Must run before the test for a missing separator, because the width of the column
            // passed counts either way.
            if (j > 0 && j - 1 < A.colWidths.size()) widthSum += A.colWidths[j - 1];
            if (!A.colSeparators[j]) continue;
            // The middle of the gap before column j. With gap 1, offset 0.5 and a first column 2
            // wide, separator 1 is at 3, between the column's end at 2.5 and the next start at
            // 3.5.
            double cx = x + s * (double(j) * A.colGap + A.contentXOffset - A.colGap / 2 + widthSum);
            // A dashed rule along an absurdly tall array would be millions of dashes: draw it solid.
            if (!*A.colSeparators[j] || !(t > 0) || span / (8 * t) > 10000) {
                rect(cx - t / 2, top, t, span, box.color);
            } else {
                // Dashes are four thicknesses long with equal gaps, and the last is trimmed to the
                // array. With t = 0.04 and span 1 they start at 0, 0.32, 0.64 and 0.96, the last
                // only 0.04 long. The test above ensures that t is positive, so the loop advances.
                for (double d = 0; d < span; d += 8 * t) rect(cx - t / 2, top + d, t, std::min(4 * t, span - d), box.color);
            }
        }
        double rowTop = top;
        for (size_t r = 0; r < A.cells.size() && r < A.rowHeights.size() && r < A.rowDepths.size(); ++r) {
            double baseline = rowTop + s * A.rowHeights[r];
            double pen = x + s * A.contentXOffset;
            const auto& row = A.cells[r];
            for (size_t c = 0; c < row.size() && c < A.colWidths.size(); ++c) {
                // A column without an alignment is centred, as is one with a letter other than l
                // or r.
                char align = c < A.colAligns.size() ? A.colAligns[c] : 'c';
                double cw = A.colWidths[c], w = row[c].width;
                double cx = align == 'l' ? pen : align == 'r' ? pen + s * (cw - w) : pen + s * (cw - w) / 2;
                emit(row[c], cx, baseline, s);
                pen += s * cw;
                if (c + 1 < row.size()) pen += s * A.colGap;
            }
            if (A.tagColWidth > 0 && r < A.rowTags.size() && A.rowTags[r]) {
                const auto& tag = *A.rowTags[r];
                // Tags share the baseline of their row and are aligned at their right ends, so a
                // narrower tag starts further right.
                emit(tag, x + s * (A.arrayInnerWidth - A.contentXOffset + A.tagGapEm + A.tagColWidth - tag.width), baseline, s);
            }
            rowTop = baseline + s * A.rowDepths[r];
        }
    }
};

// Starts inverted, so the first point sets all four sides, and minX > maxX still tells that no
// point was added.
struct Bounds { double minX = DBL_MAX, maxX = -DBL_MAX, minY = DBL_MAX, maxY = -DBL_MAX; };

Bounds computeVisualBounds(const std::vector<DisplayItem>& items) {
    Bounds b;
    auto add = [&](double x, double y) {
        b.minX = std::min(b.minX, x); b.maxX = std::max(b.maxX, x);
        b.minY = std::min(b.minY, y); b.maxY = std::max(b.maxY, y);
    };
    for (const auto& item : items) {
        if (auto g = std::get_if<GlyphItem>(&item)) {
            FontId f = fontIdFrom(g->font).value_or(FontId::mainRegular);
            // A glyph without metrics counts as a single point at its origin, so it still keeps
            // that origin inside the bounds.
            CharMetrics m = metrics(f, g->charCode).value_or(CharMetrics{});
            add(g->x, g->y - m.height * g->scale);
            add(g->x + m.width * g->scale, g->y + m.depth * g->scale);
        } else if (auto l = std::get_if<LineItem>(&item)) {
            add(l->x, l->y - l->thickness / 2);
            add(l->x + l->width, l->y + l->thickness / 2);
        } else if (auto r = std::get_if<RectItem>(&item)) {
            add(r->x, r->y);
            add(r->x + r->width, r->y + r->height);
        } else if (auto p = std::get_if<PathItem>(&item)) {
            auto point = [&](double px, double py) {
                // Points more than 50 em from the path's origin are left out, so that one far-off
                // coordinate cannot blow up the size of the whole list.
                if (std::fabs(px) > 50 || std::fabs(py) > 50) return;
                add(p->x + px, p->y + py);
            };
            for (const auto& c : p->commands) {
                switch (c.type) {
                // The cases fall through so that each command adds its control points and then its
                // end point. A Bézier curve stays within the hull of those points, so the bounds
                // may be generous but do not cut the curve.
                case PathCommand::Type::cubicTo: point(c.x2, c.y2); [[fallthrough]];
                case PathCommand::Type::quadTo: point(c.x1, c.y1); [[fallthrough]];
                case PathCommand::Type::moveTo: case PathCommand::Type::lineTo: point(c.x, c.y); break;
                case PathCommand::Type::close: break;
                }
            }
        }
    }
    return b;
}

// Path commands are relative to the item's origin, so moving that origin is enough for every kind
// of item.
void moveItem(DisplayItem& item, double dx, double dy) {
    std::visit([&](auto& it) { it.x += dx; it.y += dy; }, item);
}

} // namespace

// Height and depth can only grow here from the values of the box. The width grows when something
// sticks out to the left, or when the box has practically no width of its own.
DisplayList toDisplayList(const LayoutBox& box) {
    Emitter e;
    e.floor = stackFloorForCurrentThread();
    // The baseline starts at the box height, which puts the declared top edge at y = 0.
    e.emit(box, 0, box.height, 1);
    DisplayList list;
    list.width = box.width;
    list.height = box.height;
    list.depth = box.depth;
    list.truncated = e.truncated;
    if (e.items.empty()) return list;
    Bounds b = computeVisualBounds(e.items);
    // There are items but none gave a point, for example a path lying wholly beyond the 50 em
    // limit, so the box's own size is kept.
    if (b.minX > b.maxX) {
        list.items = std::move(e.items);
        return list;
    }
    double dy = 0, dx = 0;
    if (b.minY < -0.001) {
        // Ink starting at -0.1 moves everything down by 0.1 and adds 0.1 to the height. The
        // baseline moves with it, so the depth is unaffected by the shift itself.
        dy = -b.minY;
        list.height += dy;
        b.maxY += dy;
    }
    // Compares with maxY after the downward shift, so both sides use the same origin. The small
    // tolerance keeps rounding errors from changing the size.
    if (list.height + list.depth + 0.001 < b.maxY) list.depth = b.maxY - list.height;
    bool moved = false;
    if (b.minX < -0.001) {
        dx = -b.minX;
        moved = true;
        b.maxX += dx;
    }
    if (list.width < 0.01) {
        // A box of nearly zero width would give an empty picture, so it is widened to its ink.
        // minX still has its value from before the shift, so subtracting it adds dx.
        if (moved) list.width = list.width - b.minX;
        if (b.maxX > list.width + 0.001) list.width = b.maxX;
    } else if (moved) {
        // With width 1 and ink from -0.2 to 1.1, dx is 0.2 and maxX becomes 1.3, so the width is
        // the larger of 1.2 and 1.3. Ink past the right edge alone does not widen a normal box.
        list.width = std::max(list.width - b.minX, b.maxX);
    }
    if (dx != 0 || dy != 0)
        for (auto& item : e.items) moveItem(item, dx, dy);
    list.items = std::move(e.items);
    return list;
}

} // namespace vandrel
