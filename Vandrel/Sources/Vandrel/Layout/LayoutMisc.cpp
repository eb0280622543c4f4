/*
 * Lays out the constructs that decorate or arrange other content: accents, size changes, arrays,
 * braces, labelled arrows, strikes and frames, raised boxes and proof trees. The common pattern is
 * to lay out the content, compute width, height and depth from its measurements, and move it into
 * a payload that a new box carries. Shapes come from vector path tables where one exists,
 * otherwise from a simpler drawn path or a font glyph. Measurements are taken before a box is
 * moved, so the order of statements matters throughout. Arrays and proof trees first collect
 * positions for all their parts and settle the total size last.
 */
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Types/Symbols.h"

#include <algorithm>
#include <cmath>

namespace vandrel {
namespace {

// Tries the text table, the math table, the list below and finally the plain math lookup, and the
// first hit wins.
uint32_t accentCodepoint(std::string_view label) {
    uint32_t first = symbolCodepoint(label.substr(0, label.empty() ? 0 : 1), Mode::text);
    // A leading byte of 0x80 or more starts a multi-byte UTF-8 character, so one byte is not
    // enough for a lookup and the whole label is used.
    if (!label.empty() && static_cast<unsigned char>(label[0]) >= 0x80) first = symbolCodepoint(label, Mode::text);
    // A text entry that gives just the label's first character is passed over, leaving the later
    // tables to supply the accent.
    if (auto t = SymbolInfo::lookup(label, Mode::text); t && t->codepoint && *t->codepoint != first) return *t->codepoint;
    if (auto m = SymbolInfo::lookup(label, Mode::math); m && m->codepoint) return *m->codepoint;
    // Accent commands the symbol table does not list.
    static const std::pair<std::string_view, uint32_t> kAccents[] = {
        {"\\hat", 0x2C6}, {"\\widehat", 0x2C6}, {"\\tilde", 0x2DC}, {"\\widetilde", 0x2DC}, {"\\bar", 0xAF},
        {"\\=", 0xAF}, {"\\dot", 0x2D9}, {"\\.", 0x2D9}, {"\\ddot", 0xA8}, {"\\\"", 0xA8}, {"\\acute", 0x2CA},
        {"\\'", 0x2CA}, {"\\grave", 0x2CB}, {"\\`", 0x2CB}, {"\\breve", 0x2D8}, {"\\u", 0x2D8}, {"\\check", 0x2C7},
        {"\\v", 0x2C7}, {"\\mathring", 0x2DA}, {"\\r", 0x2DA}, {"\\vec", 0x20D7}, {"\\c", 0xB8}, {"\\~", 0x2DC},
        {"\\^", 0x2C6}, {"\\H", 0x2DD}};
    for (const auto& [name, cp] : kAccents)
        if (name == label) return cp;
    return symbolCodepoint(label, Mode::math);
}

} // namespace

// The result is centred on its baseline, with half the shape's height above and half below.
// Callers rely on this when they take height as the half height. fillStroked matters just for the
// fallback path, since table shapes are filled.
LayoutBox stretchyShapeBox(std::string_view label, double width, const LayoutOptions& options, bool fillStroked) {
    if (auto shape = vandrelStretchyPath(label, width)) {
        double t = shape->heightEm / 2;
        return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(shape->commands), true}, width, t, t,
                               options.color);
    }
    return LayoutBox::make(BoxKind::svgPath, content::SvgPath{stretchyAccentPath(label, width, 0.3), fillStroked}, width,
                           0.15, 0.15, options.color);
}

// Tries three ways in turn: a vector path made for the label, a stretched arrow, and a glyph from
// the fonts. The result keeps the base's width in each of them, so an accent wider than its base
// overhangs without pushing its neighbours apart.
LayoutBox layoutAccent(std::string_view label, const ParseNode& baseNode, bool stretchy, bool shifty, bool below,
                       const LayoutOptions& options) {
    LayoutBox base = layoutGuarded(baseNode, options);
    if (label == "\\textcircled") return layoutTextcircled(base, options);
    // Paths are requested for at least 0.5 em, so a narrow or empty base still gets a legible
    // accent.
    const double W = base.width, H = base.height, D = base.depth, N = std::max(W, 0.5);
    const double xh = options.metrics().xHeight;
    int groupLen = 1;
    if (baseNode.kind() == ParseNode::Kind::ordGroup)
        groupLen = std::max<int>(1, int(std::min<size_t>(baseNode.as<nodes::OrdGroup>().body.size(), 1000)));
    if (auto vector = vandrelAccentPath(label, N, groupLen)) {
        double h = vector->height;
        LayoutBox acc = LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(vector->commands), vector->fill},
                                        vector->width, 0, h, options.color);
        const bool vec = label == "\\vec";
        const double underGap = label == "\\utilde" ? 0.12 : 0;
        // A \vec is lifted by the amount the base rises above x-height, so a base of x-height or
        // less gets no lift. Other shapes keep 0.065 em clear of the base. Below the base,
        // clearance is measured from the top of the base, hence H + D.
        double clearance = below ? H + D + 0.065 : vec ? std::max(0.0, H - xh) : H + 0.065;
        double height = below ? H : vec ? clearance + h : H + 0.065 + h;
        double depth = below ? underGap + D + h + 0.065 : D;
        // glyphSkew reads base, so this has to run before the payload takes it over.
        double skew = vec ? 0.018 + (shifty ? glyphSkew(base) : 0) : 0;
        content::Accent payload{std::move(base), std::move(acc), clearance, skew, below, underGap};
        return LayoutBox::make(BoxKind::accent, std::move(payload), W, height, depth, options.color);
    }
    if (stretchy && isArrowAccent(label)) {
        LayoutBox acc = stretchyShapeBox(label, N, options);
        // t is half the arrow's height. Below the base the full 2 t is added to the depth,
        // together with the gap F.
        const double t = acc.height;
        double F = label == "\\Overrightarrow" ? 0.21 : 0.26;
        double clearance, height, depth;
        if (below) {
            clearance = F + t + H + D;
            height = H;
            depth = F + 2 * t + D;
        } else {
            clearance = H + F;
            height = H + F + t;
            depth = D;
        }
        content::Accent payload{std::move(base), std::move(acc), clearance, 0, below, 0};
        return LayoutBox::make(BoxKind::accent, std::move(payload), W, height, depth, options.color);
    }
    uint32_t c = accentCodepoint(label);
    FontId font = FontId::mainRegular;
    auto m = metrics(font, c);
    // The math italic font is tried when the regular one lacks the character. If neither has
    // metrics, the regular font stays selected and the glyph is given the base's width and a
    // height of 0.25.
    if (!m && (m = metrics(FontId::mathItalic, c))) font = FontId::mathItalic;
    double aw = m ? m->width : W, ah = m ? m->height : 0.25, ad = m ? m->depth : 0;
    LayoutBox acc = LayoutBox::glyph(font, c, aw, ah, ad, options.color);
    double skew = shifty ? glyphSkew(base) : 0;
    double clearance, height, depth = D;
    if (below) {
        clearance = ad + H + D;
        height = H;
        depth = ad + ah + D;
    } else {
        // r is how far the base rises above x-height, which is how far the glyph must be lifted
        // from its natural position.
        double r = H - xh;
        if (base.kind == BoxKind::accent) {
            const auto& inner = base.as<content::Accent>();
            // For stacked accents the reported height may exceed the real top, because of the
            // minimum applied further down. The top is therefore rebuilt from the inner accent's
            // clearance and used when it is lower. Path accents and braces, whose boxes have
            // height 0, are excluded by the 0.001 test.
            if (!inner.isBelow && inner.accent.height > 0.001) {
                double top = inner.clearance + std::min(inner.accent.height, 0.35);
                r = (top + 0.002 < H ? top : H) - xh;
            }
        }
        // The bar follows the base's full height less 0.12 em, whereas other accents depend on the
        // rise above x-height.
        if (label == "\\bar" || label == "\\=") clearance = std::max(0.0, ad + H - 0.12);
        else clearance = ad + std::max(0.0, ah - 0.35) + std::max(0.0, r);
        height = std::min(ah, 0.35) + clearance;
        bool tall = label == "\\hat" || label == "\\bar" || label == "\\=" || label == "\\dot" || label == "\\ddot";
        // For a base of x-height and an accent with ah = 0.694 and ad = 0, clearance is 0.344 and
        // the sum is 0.694. \hat and the other labels listed are then raised to 0.78056; the rest
        // reach at least the base's own height.
        height = std::max(height, tall ? 0.78056 : H);
    }
    content::Accent payload{std::move(base), std::move(acc), clearance, skew, below, 0};
    return LayoutBox::make(BoxKind::accent, std::move(payload), W, height, depth, options.color);
}

namespace {

// Keeps display style and turns everything else into text style, preserving crampedness, so
// content inside a script is not laid out at script size.
MathStyle tagStyle(MathStyle s) {
    if (s == MathStyle::display || s == MathStyle::displayCramped) return s;
    return isCramped(s) ? MathStyle::textCramped : MathStyle::text;
}

} // namespace

// Sizes 1 to 11 index the table, with 6 as the normal size; a number outside that range also means
// 1.0.
LayoutBox layoutSizing(int size, const NodeList& body, const LayoutOptions& options) {
    static constexpr double kSizes[] = {0.5, 0.6, 0.7, 0.8, 0.9, 1.0, 1.2, 1.44, 1.728, 2.074, 2.488};
    double f = size >= 1 && size <= 11 ? kSizes[size - 1] : 1.0;
    LayoutBox b = layoutExpression(body, options.withStyle(tagStyle(options.style)));
    // Dividing by the current multiplier makes the size absolute. Size 8 inside a style of
    // multiplier 0.7 gives 1.44 / 0.7, about 2.06, which comes out as 1.44 once the surrounding
    // 0.7 is applied.
    double r = f / options.sizeMultiplier();
    if (std::fabs(r - 1) < 0.001) return b;
    double w = b.width * r, h = b.height * r, d = b.depth * r;
    return LayoutBox::make(BoxKind::scaled, content::Scaled{std::move(b), r}, w, h, d, options.color);
}

// Works in passes that depend on each other: cells fix the column widths and the row heights and
// depths, repeated horizontal lines then widen some rows, and the final sums give the total size.
// Anything that changes a row must come before the total is taken.
LayoutBox layoutArray(const nodes::ArrayInfo& a, const LayoutOptions& options) {
    if (a.body.empty()) return LayoutBox::empty();
    const auto& mc = options.metrics();
    const double pt = 1.0 / mc.ptPerEm;
    const std::string sep = a.colSeparationType.value_or("");
    double colGap = sep == "align" ? 3.0 / 18 * mc.quad : sep == "alignat" ? 0
                    : sep == "small" ? (5.0 / 18 * mc.quad) * 2 * 0.7 / options.sizeMultiplier() : 10 * pt;
    LayoutOptions cellOptions = options;
    if (sep == "align" || sep == "alignat") cellOptions.alignRelationSpacing = 3;

    size_t cols = 0;
    for (const auto& row : a.body) cols = std::max(cols, row.size());
    ArrayLayout L;
    L.colAligns.assign(cols, 'c');
    // One slot before each column and one after the last. An empty slot means no line, false a
    // solid one for "|" and true a dashed one for ":".
    L.colSeparators.assign(cols + 1, std::nullopt);
    if (a.cols) {
        size_t j = 0;
        for (const auto& column : *a.cols) {
            if (column.alignType == AlignSpec::AlignType::align) {
                // The number of columns comes from the longest row, not from the column
                // specification, so surplus alignments are ignored and missing ones stay centred.
                if (j < cols && column.align && !column.align->empty()) L.colAligns[j] = (*column.align)[0];
                ++j;
            } else if (j <= cols && column.align && (*column.align == "|" || *column.align == ":")) {
                L.colSeparators[j] = *column.align == ":";
            }
        }
    }
    const double stretch = std::clamp(a.arraystretch, 0.0, 1000.0);
    const double baselineskip = stretch * 12 * pt;
    // The strut gives each row a minimum size, split 70 to 30 about the baseline. With a stretch
    // of 1 and 10 pt per em it is 0.84 em high and 0.36 em deep.
    const double strutH = 0.7 * baselineskip, strutD = 0.3 * baselineskip, jot = 3 * pt;
    L.colWidths.assign(cols, 0);
    for (size_t r = 0; r < a.body.size(); ++r) {
        std::vector<LayoutBox> cells;
        double h = strutH, d = strutD;
        for (const auto& cell : a.body[r]) {
            LayoutBox b = cell.is<nodes::OrdGroup>() ? layoutExpression(cell.as<nodes::OrdGroup>().body, cellOptions)
                                                     : layoutExpression(NodeList{cell}, cellOptions);
            h = std::max(h, b.height);
            d = std::max(d, b.depth);
            // cells.size() is the index of the current column, so the width must be recorded
            // before the cell is appended.
            L.colWidths[cells.size()] = std::max(L.colWidths[cells.size()], b.width);
            cells.push_back(std::move(b));
        }
        while (cells.size() < cols) cells.push_back(LayoutBox::empty());
        // The jot opens the gap below each row, as \openup does between baselines.
        if (a.addJot.value_or(false)) d += jot;
        if (r < a.rowGaps.size() && a.rowGaps[r]) {
            double g = measurementToEm(*a.rowGaps[r], options);
            // The extra gap is counted from the strut's depth, not from the row's. With strutD =
            // 0.36 and a gap of 0.5 the depth becomes at least 0.86, and a row already 1.0 deep
            // does not grow. Zero and negative gaps have no effect.
            if (g > 0) d = std::max(d, strutD + g);
        }
        L.rowHeights.push_back(h);
        L.rowDepths.push_back(d);
        L.cells.push_back(std::move(cells));
    }
    const size_t rows = a.body.size();
    L.hlinesBeforeRow = a.hLinesBeforeRow;
    // There is one more boundary than there are rows. Padding the list guarantees an entry for the
    // one under the last row.
    if (L.hlinesBeforeRow.size() < rows + 1) L.hlinesBeforeRow.resize(rows + 1);
    const double doubleStep = mc.doubleRuleSep + 0.4 * pt;
    for (size_t i = 0; i < L.hlinesBeforeRow.size() && i <= rows; ++i) {
        size_t k = L.hlinesBeforeRow[i].size();
        if (k <= 1) continue;
        // A single line takes no extra room; each further one adds a step. At the top the space
        // goes above the first row, elsewhere below the row that precedes the lines.
        if (i == 0) L.rowHeights[0] += doubleStep * double(k - 1);
        else L.rowDepths[i - 1] += doubleStep * double(k - 1);
    }
    L.colGap = colGap;
    L.contentXOffset = a.hskipBeforeAndAfter.value_or(false) ? colGap / 2 : 0;
    L.ruleThickness = 0.4 * pt;
    L.doubleRuleSep = mc.doubleRuleSep;
    double inner = 2 * L.contentXOffset;
    for (double w : L.colWidths) inner += w;
    if (cols > 1) inner += colGap * double(cols - 1);
    L.arrayInnerWidth = inner;
    L.rowTags.assign(rows, std::nullopt);
    // Tags are used when there is exactly one entry per row; a list of another length is ignored.
    // Rows without an explicit, non-empty tag keep an empty slot.
    if (a.tags && a.tags->size() == rows) {
        LayoutOptions tagOptions = options.withStyle(tagStyle(options.style));
        for (size_t r = 0; r < rows; ++r) {
            const auto& tag = (*a.tags)[r];
            if (!tag.isExplicit || tag.content.empty()) continue;
            LayoutBox t = layoutExpression(tag.content, tagOptions);
            L.tagColWidth = std::max(L.tagColWidth, t.width);
            L.rowTags[r] = std::move(t);
        }
        bool any = std::any_of(L.rowTags.begin(), L.rowTags.end(), [](const auto& t) { return t.has_value(); });
        if (any) L.tagGapEm = MathConstants::forSize(sizeIndex(tagOptions.style)).quad;
    }
    double total = 0;
    for (size_t r = 0; r < rows; ++r) total += L.rowHeights[r] + L.rowDepths[r];
    // Centres the array on the math axis. A total of 2.4 em with an axis height of 0.25 gives a
    // height of 1.45 and a depth of 0.95.
    L.offset = mc.axisHeight + total / 2;
    double width = L.tagColWidth + inner + L.tagGapEm, height = L.offset, depth = total - L.offset;
    return LayoutBox::make(BoxKind::array, content::Array{std::move(L)}, width, height, depth, options.color);
}

// The brace is returned as an accent on the base, above it or below it. The box keeps the base's
// true width even when the brace was widened to the 0.5 em minimum.
LayoutBox layoutHorizBrace(const ParseNode& baseNode, bool isOver, std::string_view label, const LayoutOptions& options) {
    LayoutBox base = layoutGuarded(baseNode, options);
    const double W = std::max(base.width, 0.5);
    std::string_view name = label;
    while (!name.empty() && name.front() == '\\') name.remove_prefix(1);
    // The label's ending chooses between the square bracket and the curly brace, after any leading
    // backslashes are removed.
    bool bracket = name.size() >= 7 && name.substr(name.size() - 7) == "bracket";
    const char* path = isOver ? (bracket ? "overbracket" : "overbrace") : (bracket ? "underbracket" : "underbrace");
    double H = 0.35;
    LayoutBox brace;
    // A brace is made of four end and middle pieces 0.45 em wide; for a narrower base the brace of
    // their natural width is drawn squeezed rather than cut into fragments.
    const double natural = bracket ? W : std::max(W, 1.8);
    if (auto shape = vandrelStretchyPath(path, natural)) {
        H = shape->heightEm;
        // The path is centred on y = 0, while the brace box has height 0 and depth H. Moving it
        // down by half its height makes the two agree.
        PathCommands commands = shiftedY(shape->commands, H / 2);
        if (natural > W)
            for (auto& c : commands) {
                // End point and both control points shrink alike, or the curves would be
                // distorted. A base 0.9 wide halves the x values of the 1.8 wide shape; its height
                // is unchanged.
                c.x *= W / natural;
                c.x1 *= W / natural;
                c.x2 *= W / natural;
            }
        brace = LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(commands), true}, W, 0, H, options.color);
    } else {
        brace = LayoutBox::make(BoxKind::svgPath, content::SvgPath{shiftedY(horizBracePath(W, H, isOver), H / 2), false}, W,
                                0, H, options.color);
    }
    double bw = base.width, bh = base.height, bd = base.depth;
    double height = isOver ? bh + H + 0.1 : bh, depth = isOver ? bd : bd + H + 0.1;
    double clearance = isOver ? bh + 0.1 : bh + bd + 0.1;
    content::Accent payload{std::move(base), std::move(brace), clearance, 0, !isOver, 0};
    return LayoutBox::make(BoxKind::accent, std::move(payload), bw, height, depth, options.color);
}

// The labels are laid out in script style but not yet scaled. The factors a and b go into the
// payload, and each label measurement used here has to be multiplied by the matching one.
LayoutBox layoutXArrow(std::string_view label, const ParseNode& body, const std::optional<ParseNode>& below,
                       const LayoutOptions& options) {
    const auto& mc = options.metrics();
    MathStyle supS = superscriptStyle(options.style), subS = subscriptStyle(options.style);
    double a = sizeMultiplier(supS) / options.sizeMultiplier();
    double b = sizeMultiplier(subS) / options.sizeMultiplier();
    LayoutBox upper = layoutGuarded(body, options.withStyle(supS));
    std::optional<LayoutBox> lower;
    if (below) lower = layoutGuarded(*below, options.withStyle(subS));
    auto row = vandrelImageData(label);
    // The arrow covers the wider label plus 1 em at label size. A label 2 em wide at a factor of
    // 0.7 needs 0.7 * 3 = 2.1 em.
    double W = std::max(row ? row->minWidth : 1.0, a * (upper.width + 1));
    if (lower) W = std::max(W, b * (lower->width + 1));
    bool fill = label == "\\xtwoheadrightarrow" || label == "\\xtwoheadleftarrow";
    LayoutBox arrow = stretchyShapeBox(label, W, options, fill);
    const double D = arrow.height;
    const double A = mc.axisHeight;
    // The arrow is centred on the math axis, so its top is at A + D. Above that come a gap of
    // 0.111 em and the label's full scaled height.
    double height = A + D + 0.111 + a * (upper.height + upper.depth);
    double depth = lower ? b * (lower->height + lower->depth) + D - A + 0.111 : std::max(0.0, D - A);
    content::OpLimits payload{std::move(arrow), std::move(upper), std::move(lower), -A, 0.111, 0.111, 0, a, b};
    return LayoutBox::make(BoxKind::opLimits, std::move(payload), W, height, depth, options.color);
}

// Looks through groups and style changes that hold exactly one item. An empty group is not a
// single character.
bool isSingleCharBody(const ParseNode& n) {
    using K = ParseNode::Kind;
    switch (n.kind()) {
    case K::atom: case K::mathOrd: case K::textOrd: return true;
    case K::ordGroup: {
        const auto& b = n.as<nodes::OrdGroup>().body;
        return b.size() == 1 && isSingleCharBody(b[0]);
    }
    case K::styling: {
        const auto& b = n.as<nodes::Styling>().body;
        return b.size() == 1 && isSingleCharBody(b[0]);
    }
    default: return false;
    }
}

LayoutBox layoutEnclose(const nodes::Enclose& e, const LayoutOptions& options) {
    const auto& mc = options.metrics();
    const std::string& l = e.label;
    if (l == "\\phase") return layoutPhase(e.body, options);
    if (l == "\\angl") return layoutAngl(e.body, options);
    LayoutBox body = layoutGuarded(e.body, options);
    if (l == "\\cancel" || l == "\\bcancel" || l == "\\xcancel" || l == "\\sout") {
        const double W = std::max(body.width, 0.01), H = body.height, D = body.depth;
        double u = 0, v = 0;
        if (l != "\\sout") {
            // A strike through one character extends 0.2 em beyond its top and bottom; through
            // longer content it extends 0.2 em to the left and right instead.
            if (isSingleCharBody(e.body)) v = 0.2;
            else u = 0.2;
        }
        PathCommands p;
        auto stroke = [&](double x0, double y0, double x1, double y1) {
            p.push_back(PathCommand::moveTo(x0, y0));
            p.push_back(PathCommand::lineTo(x1, y1));
        };
        if (l == "\\sout") stroke(0, -mc.xHeight / 2, W, -mc.xHeight / 2);
        // Path coordinates grow downwards, so D + v is the lower end and -(H + v) the upper one.
        if (l == "\\cancel" || l == "\\xcancel") stroke(-u, D + v, W + u, -(H + v));
        if (l == "\\bcancel" || l == "\\xcancel") stroke(-u, -(H + v), W + u, D + v);
        // The strokes are drawn from -u: shift them so the path box starts at the left padding.
        for (auto& c : p) c.x += u;
        LayoutBox strikes = LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(p), false}, W + 2 * u, H + v, D + v,
                                            options.color);
        double bh = body.height, bd = body.depth;
        LayoutBox rest = makeHBox({LayoutBox::kern(-(W + 2 * u)), std::move(body)});
        // The kerns cancel out so that strikes and body overlap. For W = 1 and u = 0.2 the body
        // starts at -0.2 + 1.4 + 0.2 - 1.4 = 0, and the strikes start at -0.2.
        LayoutBox box = makeHBox({LayoutBox::kern(-u), std::move(strikes), LayoutBox::kern(u), std::move(rest)});
        // The body's own measurements replace the computed ones, so striking something out does
        // not move its surroundings.
        box.width = W;
        box.height = bh;
        box.depth = bd;
        box.color = options.color;
        return box;
    }
    // Colour names are tried before hex notation. If neither matches, the background stays unset
    // and the border falls back to the current colour.
    auto resolve = [](const std::optional<std::string>& text) -> std::optional<Color> {
        if (!text) return std::nullopt;
        if (auto c = Color::fromName(*text)) return c;
        return Color::fromHex(*text);
    };
    bool border = l == "\\fbox" || l == "\\fcolorbox";
    auto bg = resolve(e.backgroundColor);
    Color borderColor = resolve(e.borderColor).value_or(options.color);
    double p = 3 / mc.ptPerEm, t = 0.4 / mc.ptPerEm;
    // The rule's thickness adds to the padding when a border is drawn. With 10 pt per em the
    // margin is 0.34 em with a border and 0.3 em without.
    double q = border ? p + t : p;
    double w = body.width + 2 * q, h = body.height + q, d = body.depth + q;
    content::Framed payload{std::move(body), p, t, border, bg, borderColor};
    return LayoutBox::make(BoxKind::framed, std::move(payload), w, h, d, options.color);
}

LayoutBox layoutRaiseBox(double dy, const ParseNode& bodyNode, const LayoutOptions& options) {
    LayoutBox body = layoutGuarded(bodyNode, options);
    // Neither side may become negative. Raising a body of height 0.7 and depth 0.2 by 0.3 gives a
    // height of 1.0 and a depth of 0. A negative dy lowers the body.
    double w = body.width, h = std::max(0.0, body.height + dy), d = std::max(0.0, body.depth - dy);
    return LayoutBox::make(BoxKind::raiseBox, content::RaiseBox{std::move(body), dy}, w, h, d, options.color);
}

namespace {

// A laid-out subtree before it becomes a box. Positions are measured from its top left corner with
// y growing downwards, and height is the distance to the baseline of its conclusion. rootWidth and
// rootCenterX locate that conclusion, so the parent can fit its rule to it and not to the whole
// subtree.
struct ProofTreeLayout {
    double width = 0, height = 0, depth = 0, rootWidth = 0, rootCenterX = 0;
    std::vector<PlacedBox> children;
    std::vector<ProofRule> rules;
};

LayoutBox layoutProofRomanContent(const NodeList& nodes, const LayoutOptions& options) {
    if (nodes.empty()) return LayoutBox::empty();
    ParseNode group = ParseNode::make(nodes::OrdGroup{nodes, std::nullopt}, Mode::math);
    return layoutGuarded(ParseNode::make(nodes::Font{"mathrm", std::move(group)}, Mode::math), options);
}

// Lays out the premises recursively, places them side by side, and sets the rule and the
// conclusion beneath them, or above them if rootAtTop. Children and rules are copied into one flat
// list, shifted into the coordinates of this branch.
ProofTreeLayout proofBranch(const ProofBranch& branch, const LayoutOptions& options) {
    ProofTreeLayout out;
    // Ends the recursion when the stack runs low; the branch then comes back empty with zero size.
    if (!stackAboveFloor(options.stackFloor)) return out;
    const double t = options.metrics().defaultRuleThickness, r = std::max(2 * t, 0.08);
    LayoutBox concl = layoutProofRomanContent(branch.conclusion, options);
    concl.depth = std::max(concl.depth, 0.2);
    const double cw = concl.width, ch = concl.height, cd = concl.depth;
    if (branch.premises.empty()) {
        out.children.push_back(PlacedBox{std::move(concl), 0, ch});
        out.width = cw;
        out.height = ch;
        out.depth = cd;
        out.rootWidth = cw;
        out.rootCenterX = cw / 2;
        return out;
    }
    std::vector<ProofTreeLayout> premises;
    for (const auto& p : branch.premises) premises.push_back(proofBranch(p, options));
    const size_t n = premises.size();
    // A is the width of all premises with 2 em between neighbours. L0 and R0 enclose the premises'
    // conclusions, leaving out whatever sticks out further up the tree.
    double A = 2.0 * double(n - 1), L0 = 1e300, R0 = -1e300, x0 = 0, D = 0, E = 0;
    std::vector<double> lefts;
    for (const auto& p : premises) {
        A += p.width;
        lefts.push_back(x0);
        L0 = std::min(L0, x0 + p.rootCenterX - p.rootWidth / 2);
        R0 = std::max(R0, x0 + p.rootCenterX + p.rootWidth / 2);
        x0 += p.width + 2;
        D = std::max(D, p.height);
        E = std::max(E, p.depth);
    }
    // The rule covers the premises' conclusions, with 0.65 em extra when there are several, and is
    // no shorter than this conclusion or 1.12 em.
    double U = std::max({(R0 - L0) + (n > 1 ? 0.65 : 0), cw, 1.12});
    double W = std::max({A, U, cw});
    // J centres the premises within W, and K is the middle of their conclusions after that shift.
    // For two leaves 1 and 3 em wide and a narrow conclusion, A = 6, U = W = 6.65, J = 0.325 and K
    // = 3.325.
    double J = W / 2 - A / 2, K = (L0 + R0) / 2 + J;
    double Y, premiseBaseline, conclBaseline;
    if (!branch.rootAtTop) {
        premiseBaseline = D;
        // Y is the centre of the rule, hence the r / 2 on either side of it. The gap to the text
        // is 0.32 em both above and below.
        Y = D + E + 0.32 + r / 2;
        conclBaseline = Y + r / 2 + 0.32 + ch;
    } else {
        conclBaseline = ch;
        Y = ch + cd + 0.32 + r / 2;
        premiseBaseline = Y + r / 2 + 0.32 + D;
    }
    for (size_t i = 0; i < n; ++i) {
        // Subtracting the premise's height puts the conclusions of all premises on one baseline,
        // however tall their subtrees are.
        double dx = J + lefts[i], dy = premiseBaseline - premises[i].height;
        for (auto& c : premises[i].children) out.children.push_back(PlacedBox{std::move(c.box), c.x + dx, c.baselineY + dy});
        for (auto& rule : premises[i].rules) {
            rule.x += dx;
            rule.y += dy;
            out.rules.push_back(rule);
        }
    }
    double ruleX = K - U / 2;
    // Without a line the space for it is still kept, so the vertical positions are the same for
    // every line style.
    if (branch.lineStyle != ProofLineStyle::none)
        out.rules.push_back(ProofRule{ruleX, Y, U, r, branch.lineStyle == ProofLineStyle::dashed});
    out.children.push_back(PlacedBox{std::move(concl), K - cw / 2, conclBaseline});
    LayoutOptions labelOptions = options.withStyle(
        isDisplay(options.style) ? options.style : isCramped(options.style) ? MathStyle::textCramped : MathStyle::text);
    if (branch.leftLabel) {
        LayoutBox l = layoutProofRomanContent(*branch.leftLabel, labelOptions);
        // Shifting the baseline by half of height minus depth centres the label on the rule. A
        // left label may end up at a negative x, which is corrected below.
        double lx = ruleX - 0.08 - l.width, ly = Y + (l.height - l.depth) / 2;
        out.children.push_back(PlacedBox{std::move(l), lx, ly});
    }
    if (branch.rightLabel) {
        LayoutBox l = layoutProofRomanContent(*branch.rightLabel, labelOptions);
        double ly = Y + (l.height - l.depth) / 2;
        out.children.push_back(PlacedBox{std::move(l), ruleX + U + 0.08, ly});
    }
    double width = W, minX = 0;
    for (const auto& c : out.children) {
        width = std::max(width, c.x + c.box.width);
        minX = std::min(minX, c.x);
    }
    for (const auto& rule : out.rules) {
        width = std::max(width, rule.x + rule.width);
        minX = std::min(minX, rule.x);
    }
    double rootCenter = K;
    // Moves everything right until the leftmost part is at 0. The root centre must move too,
    // because the parent positions its rule by it.
    if (minX < 0) {
        for (auto& c : out.children) c.x -= minX;
        for (auto& rule : out.rules) rule.x -= minX;
        rootCenter -= minX;
        width -= minX;
    }
    out.width = width;
    out.height = conclBaseline;
    double depth = 0;
    // Depth is taken from the lowest box relative to the conclusion's baseline. With rootAtTop
    // that reaches down over the premises.
    for (const auto& c : out.children) depth = std::max(depth, c.box.depth + c.baselineY - out.height);
    out.depth = depth;
    out.rootWidth = cw;
    out.rootCenterX = rootCenter;
    return out;
}

} // namespace

LayoutBox layoutProofBranch(const ProofBranch& branch, const LayoutOptions& options) {
    ProofTreeLayout t = proofBranch(branch, options);
    double w = t.width, h = t.height, d = t.depth;
    return LayoutBox::make(BoxKind::proofTree, content::ProofTree{std::move(t.children), std::move(t.rules)}, w, h, d,
                           options.color);
}

} // namespace vandrel
