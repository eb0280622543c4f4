/*
 * Builds commutative diagrams as boxes, both the whole grid and its single arrows. layoutCD first
 * lays out each cell at its natural size to find row heights, row depths and column widths, then
 * lays out the arrows again to fit those sizes, and packs the result into one array box centred on
 * the math axis. layoutCDArrow serves both passes: its forced and target sizes are 0 in the first
 * and carry the measured sizes in the second. Cell contents and labels go through layoutGuarded,
 * so deep nesting is stopped there.
 */
#include "Vandrel/Layout/Layout.h"

#include <algorithm>
#include <cmath>

namespace vandrel {
namespace {

// The measures are read before the box is moved into the parts and written back at the end, so the
// padded box keeps the height and depth of its content exactly and its width is the plain sum.
LayoutBox cdWrapHpad(LayoutBox box, double left, double right, Color color) {
    double w = box.width + left + right, h = box.height, d = box.depth;
    std::vector<LayoutBox> parts;
    if (left > 0) parts.push_back(LayoutBox::kern(left));
    parts.push_back(std::move(box));
    if (right > 0) parts.push_back(LayoutBox::kern(right));
    LayoutBox out = makeHBox(std::move(parts));
    out.width = w;
    out.height = h;
    out.depth = d;
    out.color = color;
    return out;
}

// The label is laid out in superscript style, so its measures are in the smaller em of that style.
// They are converted to the caller's em by the ratio of the two size multipliers: with 0.7 against
// 1, a label 2 wide reports 1.4. Equal sizes need no wrapper.
LayoutBox cdSideLabelScaled(const ParseNode& label, const LayoutOptions& options) {
    MathStyle s = superscriptStyle(options.style);
    LayoutBox b = layoutGuarded(label, options.withStyle(s));
    double scale = sizeMultiplier(s) / options.sizeMultiplier();
    if (std::fabs(scale - 1) <= 0.000001) return b;
    double w = b.width * scale, h = b.height * scale, d = b.depth * scale;
    return LayoutBox::make(BoxKind::scaled, content::Scaled{std::move(b), scale}, w, h, d, options.color);
}

bool isHorizontal(const std::string& d) { return d == "right" || d == "left" || d == "horiz_eq"; }
bool isVertical(const std::string& d) { return d == "down" || d == "up" || d == "vert_eq"; }

} // namespace

namespace {

// A vertical diagram arrow T em long: the filled right arrow turned upright, centred on the axis.
LayoutBox cdStretchVertArrowBox(double T, bool down, const LayoutOptions& options) {
    const double axis = options.metrics().axisHeight;
    auto shape = vandrelCdVertArrowFromRightarrow(down, T, axis);
    if (!shape) return makeStretchyDelim(down ? "\\downarrow" : "\\uparrow", 1.8, options);
    // Half the arrow lies on each side of the axis: T = 1.8 with the axis at 0.25 gives depth 0.65
    // and height 1.15. The clamp keeps the depth from going negative for an arrow shorter than
    // twice the axis height.
    double e = std::max(0.0, T / 2 - axis);
    return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(shape->commands), true}, shape->heightEm, T - e, e,
                           options.color);
}

} // namespace

// forced is the size along the arrow, its width when horizontal and its total height when
// vertical; 0 or less asks for the natural size. target is the column width, reached by padding
// and not by a longer arrow. For horizontal arrows first is the label above and second the one
// below; for vertical ones they are left and right. An unknown direction gives an empty box.
LayoutBox layoutCDArrow(const std::string& direction, const std::optional<ParseNode>& first,
                        const std::optional<ParseNode>& second, const LayoutOptions& options, double forced,
                        double target) {
    const auto& mc = options.metrics();
    if (isHorizontal(direction)) {
        MathStyle supS = superscriptStyle(options.style), subS = subscriptStyle(options.style);
        double a = sizeMultiplier(supS) / options.sizeMultiplier(), b = sizeMultiplier(subS) / options.sizeMultiplier();
        std::optional<LayoutBox> upper, lower;
        if (first) upper = layoutGuarded(*first, options.withStyle(supS));
        if (second) lower = layoutGuarded(*second, options.withStyle(subS));
        const char* image = direction == "horiz_eq" ? "\\cdlongequal" : direction == "right" ? "\\cdrightarrow" : "\\cdleftarrow";
        double W = forced;
        if (W <= 0) {
            auto row = vandrelImageData(image);
            W = row ? row->minWidth : 1;
            // The label and its 0.7 allowance are both in the label's em, so the sum is scaled: a
            // label 2.3 wide at a = 0.7 needs 0.7 * 3.0 = 2.1.
            if (upper) W = std::max(W, a * (upper->width + 0.7));
            if (lower) W = std::max(W, b * (lower->width + 0.7));
        }
        LayoutBox arrow = stretchyShapeBox(image, W, options);
        const double P = arrow.height;
        const double A = mc.axisHeight;
        double height = A + P + 0.111, depth = std::max(0.0, P - A);
        if (upper) {
            height += a * upper->height;
            // A small descent of the upper label is ignored; past 0.25 its whole scaled depth is
            // added, not just the excess.
            if (upper->depth > 0.25) height += a * upper->depth;
        }
        if (lower) depth += 0.111 + b * (lower->height + lower->depth);
        // The labels are stored unscaled with their factors a and b beside them. The sums above
        // must come first, because this line moves arrow, upper and lower away.
        content::OpLimits payload{std::move(arrow), std::move(upper), std::move(lower), -A, 0.111, 0.111, 0, a, b};
        LayoutBox box = LayoutBox::make(BoxKind::opLimits, std::move(payload), W, height, depth, options.color);
        if (target > W + 0.000001) box = cdWrapHpad(std::move(box), (target - W) / 2, (target - W) / 2, options.color);
        return box;
    }
    if (!isVertical(direction)) return LayoutBox::empty();
    LayoutBox arrow;
    if (direction == "vert_eq") arrow = makeStretchyDelim("\\Vert", forced > 0 ? std::max(forced, 1.8) : 1.8, options);
    else arrow = cdStretchVertArrowBox(forced > 0 ? std::max(forced, 1.0) : 1.8, direction == "down", options);
    auto side = [&](const std::optional<ParseNode>& label) -> std::optional<LayoutBox> {
        if (!label) return std::nullopt;
        LayoutBox l = cdSideLabelScaled(*label, options);
        // Lines up the middle of the label with the middle of the arrow. An arrow of 1.15 over
        // 0.65 and a label of 0.5 over 0.1 give (0.5 - 0.4) / 2 = 0.05 upwards. The resulting box
        // reports the arrow's height and depth, so a tall label does not change the row.
        double shift = ((arrow.height - arrow.depth) - (l.height - l.depth)) / 2;
        double w = l.width;
        return LayoutBox::make(BoxKind::raiseBox, content::RaiseBox{std::move(l), shift}, w, arrow.height, arrow.depth,
                               options.color);
    };
    // side reads arrow by reference, so both labels must be built before arrow is moved into the
    // parts.
    auto left = side(first), right = side(second);
    double G = arrow.width + (left && left->width > 0 ? left->width + 0.11 : 0) +
               (right && right->width > 0 ? right->width + 0.11 : 0);
    std::vector<LayoutBox> parts;
    double pad = target > G ? (target - G) / 2 : 0;
    if (pad > 0) parts.push_back(LayoutBox::kern(pad));
    if (left) {
        parts.push_back(*left);
        parts.push_back(LayoutBox::kern(0.11));
    }
    double ah = arrow.height, ad = arrow.depth;
    parts.push_back(std::move(arrow));
    if (right) {
        parts.push_back(LayoutBox::kern(0.11));
        parts.push_back(*right);
    }
    if (pad > 0) parts.push_back(LayoutBox::kern(pad));
    LayoutBox box = makeHBox(std::move(parts));
    box.width = std::max(G, target);
    box.height = ah;
    box.depth = ad;
    box.color = options.color;
    return box;
}

LayoutBox layoutCD(const std::vector<NodeList>& rows, const LayoutOptions& options) {
    size_t J = 0;
    for (const auto& r : rows) J = std::max(J, r.size());
    if (rows.empty() || J == 0) return LayoutBox::empty();
    const auto& mc = options.metrics();
    ArrayLayout L;
    L.colWidths.assign(J, 0);
    // Lower bounds for each row, so that a row of small or empty cells keeps some height. With an
    // x-height of 0.4 they are 0.84 above the baseline and 0.36 below.
    L.rowHeights.assign(rows.size(), 0.7 * 3 * mc.xHeight);
    L.rowDepths.assign(rows.size(), 0.3 * 3 * mc.xHeight);
    // The items of a group are set side by side without spacing between atoms. A group with a line
    // break goes to layoutExpression instead, where the false argument leaves the spacing out as
    // well.
    auto cellBox = [&](const ParseNode& cell) {
        if (auto g = cell.getIf<nodes::OrdGroup>()) {
            if (g->body.empty()) return LayoutBox::empty();
            for (const auto& n : g->body)
                if (n.kind() == ParseNode::Kind::cr) return layoutExpression(g->body, options, false);
            std::vector<LayoutBox> boxes;
            for (const auto& n : g->body) boxes.push_back(layoutGuarded(n, options));
            return makeHBox(std::move(boxes));
        }
        if (auto a = cell.getIf<nodes::CdArrow>()) return layoutCDArrow(a->direction, a->labelAbove, a->labelBelow, options, 0, 0);
        return layoutGuarded(cell, options);
    };
    for (size_t r = 0; r < rows.size(); ++r) {
        std::vector<LayoutBox> cells;
        for (const auto& cell : rows[r]) {
            LayoutBox b = cellBox(cell);
            L.rowHeights[r] = std::max(L.rowHeights[r], b.height);
            L.rowDepths[r] = std::max(L.rowDepths[r], b.depth);
            // cells.size() is the index of the current column here, since the cell is pushed only
            // afterwards.
            L.colWidths[cells.size()] = std::max(L.colWidths[cells.size()], b.width);
            cells.push_back(std::move(b));
        }
        while (cells.size() < J) cells.push_back(LayoutBox::empty());
        L.cells.push_back(std::move(cells));
    }
    for (size_t r = 0; r < rows.size(); ++r) {
        for (size_t c = 0; c < rows[r].size(); ++c) {
            const auto* a = rows[r][c].getIf<nodes::CdArrow>();
            if (!a) continue;
            LayoutBox b;
            // Horizontal arrows sit in even rows and odd columns. The width from the first pass is
            // forced again, so the arrow keeps its length and is padded to the column width.
            if (isHorizontal(a->direction) && r % 2 == 0 && c % 2 == 1)
                b = layoutCDArrow(a->direction, a->labelAbove, a->labelBelow, options, L.cells[r][c].width, L.colWidths[c]);
            else if (r % 2 == 1 && c % 2 == 0)
                b = layoutCDArrow(a->direction, a->labelAbove, a->labelBelow, options, L.rowHeights[r] + L.rowDepths[r],
                                  L.colWidths[c]);
            else
                continue;
            L.colWidths[c] = std::max(L.colWidths[c], b.width);
            L.cells[r][c] = std::move(b);
        }
    }
    double H = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        // Three points of space under each row, the last included; at 10 points per em that is
        // 0.3.
        L.rowDepths[r] += 3 / mc.ptPerEm;
        H += L.rowHeights[r] + L.rowDepths[r];
    }
    L.colAligns.assign(J, 'c');
    L.colGap = 0.5;
    // Centres the grid on the axis: H = 4 with the axis at 0.25 puts 2.25 above the baseline and H
    // - offset = 1.75 below.
    L.offset = mc.axisHeight + H / 2;
    L.colSeparators.assign(J + 1, std::nullopt);
    L.hlinesBeforeRow.assign(rows.size() + 1, {});
    L.ruleThickness = 0.04 / mc.ptPerEm;
    L.doubleRuleSep = mc.doubleRuleSep;
    // One gap of 0.5 between neighbouring columns: widths 1, 2 and 1 give 1.0 + 4 = 5. J is at
    // least 1 here, so J - 1 cannot wrap round.
    double inner = 0.5 * double(J - 1);
    for (double w : L.colWidths) inner += w;
    L.arrayInnerWidth = inner;
    L.rowTags.assign(rows.size(), std::nullopt);
    // Copied out because L is moved into the box on the next line.
    double offset = L.offset;
    return LayoutBox::make(BoxKind::array, content::Array{std::move(L)}, inner, offset, H - offset, options.color);
}

} // namespace vandrel
