/*
 * Places superscripts, subscripts, fractions, radicals and operator limits around their bases. The
 * builders lay out their children in a style derived from the current one, work out shifts and
 * gaps from the math constants of that style, and pack the children into one box. Scripts, limits,
 * numerators and denominators are measured in the em of their own smaller style, so their extents
 * are multiplied by a size ratio before they are compared with the parent's. shouldUseOpLimits
 * decides whether scripts go above and below an operator through layoutOpWithLimits or beside the
 * base through layoutSupSub, which is also the fallback for bases that are not operators.
 */
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Types/Symbols.h"

#include <algorithm>
#include <cmath>

namespace vandrel {
namespace {

// Only the style changes for the child; colour, stack floor and depth counters carry over from the
// parent's options.
LayoutBox childBox(const ParseNode& node, const LayoutOptions& options, MathStyle style) {
    return layoutGuarded(node, options.withStyle(style));
}

MathStyle radicandStyle(MathStyle s) { return crampedStyle(s); }
// The index is set in the smallest size whatever the outer style is, and only its crampedness is
// inherited.
MathStyle indexStyle(MathStyle s) { return isCramped(s) ? MathStyle::scriptScriptCramped : MathStyle::scriptScript; }

// A true result makes layoutSupSub ignore the base's height and depth when it shifts scripts, so
// letters in a row keep their scripts at the same level.
bool isCharacterBase(const ParseNode& node) {
    auto k = getBaseElem(node).kind();
    using K = ParseNode::Kind;
    return k == K::atom || k == K::mathOrd || k == K::textOrd || k == K::accentToken;
}

} // namespace

// Follows the last child down through nested hboxes until it meets a glyph. An empty hbox, or one
// that ends in a kern or another kind of box, gives nullopt, which glyphItalic and glyphSkew turn
// into 0.
std::optional<CharMetrics> trailingGlyphMetrics(const LayoutBox& box) {
    if (box.kind == BoxKind::glyph) {
        const auto& g = box.as<content::Glyph>();
        // A styled math letter keeps its own code point in the box while its metrics are filed
        // under alpha->metric, so the lookup must translate it. In a font other than the letter's
        // own, the plain code is used.
        auto alpha = mathAlphanumeric(g.charCode);
        return metrics(g.fontId, alpha && alpha->font == g.fontId ? alpha->metric : g.charCode);
    }
    if (box.kind == BoxKind::hbox) {
        const auto& children = box.as<content::HBox>().children;
        return children.empty() ? std::nullopt : trailingGlyphMetrics(children.back());
    }
    return std::nullopt;
}

double glyphItalic(const LayoutBox& box) {
    auto m = trailingGlyphMetrics(box);
    return m ? m->italic : 0;
}

double glyphSkew(const LayoutBox& box) {
    auto m = trailingGlyphMetrics(box);
    return m ? m->skew : 0;
}

// When baseFont is set, it is forced on the base and on both scripts. The shifts follow TeX's
// script rules: start from the base, raise to a style minimum, then keep the two scripts apart.
LayoutBox layoutSupSub(const std::optional<ParseNode>& baseNode, const std::optional<ParseNode>& supNode,
                       const std::optional<ParseNode>& subNode, const LayoutOptions& options,
                       std::optional<FontId> baseFont) {
    const MathStyle style = options.style;
    const auto& mc = options.metrics();
    auto lay = [&](const ParseNode& n, MathStyle s) {
        return baseFont ? layoutWithFont(n, *baseFont, options.withStyle(s)) : childBox(n, options, s);
    };
    LayoutBox base = baseNode ? lay(*baseNode, style) : LayoutBox::empty();
    bool isChar = baseNode && isCharacterBase(*baseNode);
    const nodes::HorizBrace* brace = baseNode ? baseNode->getIf<nodes::HorizBrace>() : nullptr;

    std::optional<LayoutBox> sup, sub;
    MathStyle supS = superscriptStyle(style), subS = subscriptStyle(style);
    if (supNode) sup = lay(*supNode, supS);
    if (subNode) sub = lay(*subNode, subS);
    // Ratio of script em to parent em; with multipliers 0.7 and 1, a script 0.5 high counts as
    // 0.35.
    double supScale = sizeMultiplier(supS) / options.sizeMultiplier();
    double subScale = sizeMultiplier(subS) / options.sizeMultiplier();
    // Half a point of space after a script, in the em of the current style: 0.05 at 10 pt per em
    // and multiplier 1.
    double scriptSpace = 0.5 / mc.ptPerEm / options.sizeMultiplier();
    // Cramped is tested first, so a cramped display style takes sup3 and not sup1.
    double p = isCramped(style) ? mc.sup3 : style == MathStyle::display ? mc.sup1 : mc.sup2;

    double u = 0, v = 0;
    // Scripts on a composite base hang from its top and bottom edges, so a tall base pushes them
    // outward. The drops are constants of the script's size and therefore need the script's scale.
    if (!isChar) {
        if (sup) u = base.height - MathConstants::forSize(sizeIndex(supS)).supDrop * supScale;
        v = base.depth + MathConstants::forSize(sizeIndex(subS)).subDrop * subScale;
    }
    double supShift = 0, subShift = 0;
    if (sup && !sub) {
        // The last term keeps the bottom of the superscript at least a quarter of the x-height
        // above the baseline.
        supShift = std::max({u, p, sup->depth * supScale + mc.xHeight / 4});
    } else if (sub && !sup) {
        // The last term keeps the top of a lone subscript from rising above four fifths of the
        // x-height.
        subShift = std::max({v, mc.sub1, sub->height * subScale - 0.8 * mc.xHeight});
    } else if (sup && sub) {
        supShift = std::max({u, p, sup->depth * supScale + mc.xHeight / 4});
        subShift = std::max(v, mc.sub2);
        double sd = sup->depth * supScale, sh = sub->height * subScale;
        // Distance from the bottom of the superscript to the top of the subscript, which must be
        // at least four rule thicknesses. With supShift 0.4, sd 0, sh 0.5, subShift 0.2 and a rule
        // of 0.04, the gap is 0.1, below 0.16, so subShift becomes 0.16 - 0.4 + 0.5 = 0.26.
        double gap = (supShift - sd) - (sh - subShift);
        if (gap < 4 * mc.defaultRuleThickness) {
            subShift = 4 * mc.defaultRuleThickness - (supShift - sd) + sh;
            // If the superscript's bottom is still below four fifths of the x-height, both scripts
            // move up by the same q, which leaves the gap just set unchanged.
            double q = 0.8 * mc.xHeight - (supShift - sd);
            if (q > 0) {
                supShift += q;
                subShift -= q;
            }
        }
    }
    // The label on the brace's own side ignores the shifts above and clears the brace by 0.2 em. A
    // script on the other side keeps its ordinary shift.
    if (brace) {
        if (brace->isOver && sup) supShift = base.height + 0.2 + sup->depth * supScale;
        if (!brace->isOver && sub) subShift = base.depth + 0.2 + sub->height * subScale;
    }
    // The subscript is pulled left by the italic correction of the base's own (last) glyph; an
    // accented letter is an accent box, not a glyph, and keeps its subscript at its right edge.
    double subHKern = sub && !brace ? -glyphItalic(base) : 0;

    double height = base.height, depth = base.depth, width = base.width;
    if (sup) height = std::max(height, supShift + sup->height * supScale);
    if (sub) depth = std::max(depth, subShift + sub->depth * subScale);
    // A brace has its scripts above or below it, so the widths compete instead of adding up.
    // Beside a normal base they add up, with the subscript starting subHKern further left.
    if (brace) {
        if (sup) width = std::max(width, sup->width * supScale + scriptSpace);
        if (sub) width = std::max(width, sub->width * subScale + scriptSpace);
    } else {
        if (sup) width = std::max(width, base.width + sup->width * supScale + scriptSpace);
        if (sub) width = std::max(width, base.width + subHKern + sub->width * subScale + scriptSpace);
    }
    // The moves empty base, sup and sub, so the metrics must be computed before this line. The
    // brace pointer refers to the parse node and stays valid.
    content::SupSub payload{std::move(base), std::move(sup), std::move(sub), supShift, subShift, supScale, subScale,
                            brace != nullptr, 0.0, subHKern};
    return LayoutBox::make(BoxKind::supSub, std::move(payload), width, height, depth, options.color);
}

// A positive t is the bar's thickness. Zero or less means no bar, which selects other shifts and
// another rule for the gap.
LayoutBox layoutFraction(const ParseNode& numerNode, const ParseNode& denomNode, double t, bool continued,
                         const LayoutOptions& options) {
    const auto& mc = options.metrics();
    MathStyle ns = numeratorStyle(options.style), ds = denominatorStyle(options.style);
    LayoutBox numer = childBox(numerNode, options, ns);
    LayoutBox denom = childBox(denomNode, options, ds);
    double nScale = sizeMultiplier(ns) / options.sizeMultiplier();
    double dScale = sizeMultiplier(ds) / options.sizeMultiplier();
    // A continued fraction gives its numerator a minimum height of 8.5 pt and depth of 3.5 pt, so
    // that stacked levels are spaced evenly even when their numerators differ.
    if (continued) {
        numer.height = std::max(numer.height, 8.5 / mc.ptPerEm);
        numer.depth = std::max(numer.depth, 3.5 / mc.ptPerEm);
    }
    bool display = isDisplay(options.style);
    double numerShift = display ? mc.num1 : t > 0 ? mc.num2 : mc.num3;
    double denomShift = display ? mc.denom1 : mc.denom2;
    if (t > 0) {
        // The bar is centred on the math axis and each side needs clearance c. With t 0.04, axis
        // 0.25, numerShift 0.4 and a scaled depth of 0.1 in display style, the gap is 0.3 - 0.27 =
        // 0.03 and c is 0.12, so the numerator rises by 0.09.
        double c = display ? 3 * t : t;
        double nGap = (numerShift - numer.depth * nScale) - (mc.axisHeight + t / 2);
        if (nGap < c) numerShift += c - nGap;
        double dGap = (denomShift - denom.height * dScale) + (mc.axisHeight - t / 2);
        if (dGap < c) denomShift += c - dGap;
    } else {
        // Without a bar only the gap between the two parts counts, and a shortfall is split
        // evenly: a gap of 0.20 where 0.28 is needed moves each part by 0.04.
        double c = display ? 7 * mc.defaultRuleThickness : 3 * mc.defaultRuleThickness;
        double g = (numerShift - numer.depth * nScale) - (denom.height * dScale - denomShift);
        if (g < c) {
            numerShift += (c - g) / 2;
            denomShift += (c - g) / 2;
        }
    }
    double width = std::max(numer.width * nScale, denom.width * dScale);
    double height = numerShift + numer.height * nScale;
    double depth = denomShift + denom.depth * dScale;
    content::Fraction payload{std::move(numer), std::move(denom), numerShift, denomShift, std::max(0.0, t), nScale, dScale};
    return LayoutBox::make(BoxKind::fraction, std::move(payload), width, height, depth, options.color);
}

LayoutBox layoutRadical(const ParseNode& bodyNode, const std::optional<ParseNode>& indexNode, const LayoutOptions& options) {
    const auto& mc = options.metrics();
    LayoutBox body = childBox(bodyNode, options, radicandStyle(options.style));
    // A body of zero height is treated as x-height tall, so the sign does not shrink onto the
    // baseline. The same value is written back to the body box before it is stored.
    double h = body.height == 0 ? mc.xHeight : body.height, d = body.depth, w = body.width;
    double t = mc.defaultRuleThickness;
    double f = isDisplay(options.style) ? mc.xHeight : t;
    // Clearance between body and rule. With t 0.04 and x-height 0.43 it is 0.1475 in display style
    // and 0.05 otherwise.
    double k = t + f / 4;
    double m = h + d + k, r = t + m;
    static constexpr double kHeights[] = {1.0, 1.2, 1.8, 2.4, 3.0};
    static constexpr FontId kFonts[] = {FontId::mainRegular, FontId::size1Regular, FontId::size2Regular,
                                        FontId::size3Regular, FontId::size4Regular};
    // Takes the smallest sign that covers r: 1.29 selects 1.8 and size2Regular. If r exceeds 3.0,
    // the loop finds nothing and H stays r, with size4Regular supplying the width.
    double H = r;
    FontId font = FontId::size4Regular;
    for (int i = 0; i < 5; ++i) {
        if (kHeights[i] >= r) {
            H = kHeights[i];
            font = kFonts[i];
            break;
        }
    }
    double a = metrics(font, 0x221A).value_or(CharMetrics{0, 0, 0, 0, 0.833}).width;
    // A sign taller than needed gives half its excess to the clearance and the rest hangs below
    // the body. With h 0.9, d 0.3, t 0.04, k 0.05 and H 1.8, k becomes (0.05 + 1.76 - 1.2) / 2 =
    // 0.305 and the depth grows to 0.555.
    if (m < H - t) k = (k + (H - t) - h - d) / 2;
    std::optional<LayoutBox> index;
    double indexOffset = 0, indexScale = 1;
    if (indexNode) {
        MathStyle is = indexStyle(options.style);
        index = childBox(*indexNode, options, is);
        indexScale = 0.5 / options.sizeMultiplier();
        // The index pushes the sign right by its full scaled width plus 0.05, and the total width
        // includes this.
        indexOffset = index->width * indexScale + 0.05;
    }
    double width = w + a + indexOffset;
    double height = h + k + 2 * t;
    double depth = std::max(d, H - h - k - t);
    body.height = h;
    content::Radical payload{std::move(body), std::move(index), indexOffset, indexScale, t, H};
    return LayoutBox::make(BoxKind::radical, std::move(payload), width, height, depth, options.color);
}

// The flags play opposite roles in the two node types: an Op must have limits and then needs
// display style or alwaysHandleSupSub, while an OperatorName must have alwaysHandleSupSub and then
// needs display style or limits.
bool shouldUseOpLimits(const ParseNode& base, const LayoutOptions& options) {
    if (auto op = base.getIf<nodes::Op>())
        return op->limits && (isDisplay(options.style) || op->alwaysHandleSupSub.value_or(false));
    if (auto on = base.getIf<nodes::OperatorName>())
        return on->alwaysHandleSupSub && (isDisplay(options.style) || on->limits);
    return false;
}

namespace {

// The two ringed integrals resolve to the plain double and triple integral; buildOpBase draws the
// ring over them.
uint32_t resolveOpChar(std::string_view name) {
    if (name == "\\oiint") return 0x222C;
    if (name == "\\oiiint") return 0x222D;
    return symbolCodepoint(name, Mode::math);
}

LayoutBox opTextGlyph(uint32_t cp, const LayoutOptions& options) {
    CharMetrics m = metrics(FontId::mainRegular, cp).value_or(CharMetrics{0, 0.43, 0, 0, 0.5});
    return LayoutBox::glyph(FontId::mainRegular, cp, m.width, m.height, m.depth, options.color);
}

LayoutBox layoutOpText(std::string_view name, const LayoutOptions& options) {
    if (!name.empty() && name.front() == '\\') name.remove_prefix(1);
    std::vector<LayoutBox> boxes;
    for (size_t i = 0; i < name.size();) {
        auto b = static_cast<unsigned char>(name[i]);
        size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : 4;
        // A sequence cut off at the end of the name is shortened to the bytes left, so substr and
        // the advance stay within the string.
        len = std::min(len, name.size() - i);
        uint32_t cp = symbolCodepoint(name.substr(i, len), Mode::text);
        boxes.push_back(opTextGlyph(cp, options));
        i += len;
    }
    return makeHBox(std::move(boxes));
}

// Here s lowers the base: it is taken from the height and added to the depth. The width is the
// widest of the three parts, not their sum.
LayoutBox layoutOpLimitsInner(LayoutBox base, const std::optional<ParseNode>& supNode,
                              const std::optional<ParseNode>& subNode, double slant, double s, bool scaledLimits,
                              const LayoutOptions& options) {
    if (!supNode && !subNode) return base;
    const auto& mc = options.metrics();
    MathStyle supS = superscriptStyle(options.style), subS = subscriptStyle(options.style);
    double supScale = sizeMultiplier(supS) / options.sizeMultiplier();
    double subScale = sizeMultiplier(subS) / options.sizeMultiplier();
    double e = scaledLimits ? 0.08 : 0;
    std::optional<LayoutBox> sup, sub;
    double supKern = 0, subKern = 0;
    double height = base.height - s, depth = base.depth + s, width = base.width;
    if (supNode) {
        sup = childBox(*supNode, options, supS);
        double f = scaledLimits ? supScale : 1;
        // The gap is at least bigOpSpacing1, and larger when a shallow limit would bring its
        // baseline nearer than bigOpSpacing3. With constants 0.111 and 0.2 and a scaled depth of
        // 0.05, the kern is 0.15, plus e.
        supKern = std::max(mc.bigOpSpacing1 + e, mc.bigOpSpacing3 - sup->depth * f + e);
        height = base.height - s + supKern + (sup->depth + sup->height) * supScale + mc.bigOpSpacing5;
        width = std::max(width, sup->width * supScale);
    }
    if (subNode) {
        sub = childBox(*subNode, options, subS);
        double f = scaledLimits ? subScale : 1;
        subKern = std::max(mc.bigOpSpacing2 + e, mc.bigOpSpacing4 - sub->height * f + e);
        depth = base.depth + s + subKern + (sub->height + sub->depth) * subScale + mc.bigOpSpacing5;
        width = std::max(width, sub->width * subScale);
    }
    content::OpLimits payload{std::move(base), std::move(sup), std::move(sub), s, supKern, subKern, slant, supScale, subScale};
    return LayoutBox::make(BoxKind::opLimits, std::move(payload), width, height, depth, options.color);
}

} // namespace

// The path's y grows downward, so (d - h) / 2 is the box's vertical middle. The half-width follows
// w while the half-height is fixed at 0.3; 0.62 is the control point factor in both directions, as
// 0.186 = 0.62 * 0.3.
PathCommands ellipseOverlayPath(double w, double h, double d) {
    double cx = w / 2, cy = (d - h) / 2, rx = 0.402 * w, k = 0.62 * rx;
    return {PathCommand::moveTo(cx + rx, cy),
            PathCommand::cubicTo(cx + rx, cy - 0.186, cx + k, cy - 0.3, cx, cy - 0.3),
            PathCommand::cubicTo(cx - k, cy - 0.3, cx - rx, cy - 0.186, cx - rx, cy),
            PathCommand::cubicTo(cx - rx, cy + 0.186, cx - k, cy + 0.3, cx, cy + 0.3),
            PathCommand::cubicTo(cx + k, cy + 0.3, cx + rx, cy + 0.186, cx + rx, cy),
            PathCommand::close()};
}

// Returns the operator's box together with its italic correction as slant, which is 0 for
// operators built from a body or a name.
OpBase buildOpBase(const std::optional<std::string>& name, bool symbol, const std::optional<NodeList>& body,
                   const LayoutOptions& options) {
    if (symbol) {
        std::string n = name.value_or("");
        FontId font = isDisplay(options.style) && n != "\\smallint" ? FontId::size2Regular : FontId::size1Regular;
        uint32_t cp = resolveOpChar(n);
        auto found = metrics(font, cp);
        CharMetrics m = found.value_or(CharMetrics{0.25, 0.75, 0, 0, 1.0});
        LayoutBox glyph = LayoutBox::glyph(font, cp, m.width + m.italic, m.height, m.depth, options.color);
        int repeat = cp == 0x222C ? 2 : cp == 0x222D ? 3 : 0;
        if (!found && repeat) {
            // The extension font has only the single integral: set the multiple ones from it.
            // As TeX's multiple integrals: each integral keeps its italic correction, and the thin
            // space between two operators is followed by a kern of -9 mu in display styles and -6 mu
            // otherwise; the scripts attach to the last one.
            if (auto one = metrics(font, 0x222B)) {
                m = *one;
                const double mu = options.metrics().quad / 18;
                // The sum is -6 mu in display styles and -3 mu otherwise, so the integrals
                // overlap: about -0.333 and -0.167 em for a quad of 1.
                const double join = (3 - (isDisplay(options.style) ? 9 : 6)) * mu;
                std::vector<LayoutBox> parts;
                for (int i = 0; i < repeat; ++i) {
                    if (i) parts.push_back(LayoutBox::kern(join));
                    parts.push_back(LayoutBox::glyph(font, 0x222B, m.width + m.italic, m.height, m.depth, options.color));
                }
                glyph = makeHBox(std::move(parts));
                glyph.color = options.color;
            }
        }
        if (n == "\\oiint" || n == "\\oiiint") {
            double w = glyph.width, h = glyph.height, d = glyph.depth;
            LayoutBox oval = LayoutBox::make(BoxKind::svgPath, content::SvgPath{ellipseOverlayPath(w, h, d), false}, w, h, d,
                                             options.color);
            // The negative kern returns to the left edge so that the oval lands on the glyph, and
            // the total width is w again.
            return {makeHBox({glyph, LayoutBox::kern(-w), oval}), m.italic};
        }
        return {glyph, m.italic};
    }
    if (body) return {layoutExpression(*body, options), 0};
    return {layoutOpText(name.value_or(""), options), 0};
}

LayoutBox layoutOperatorName(const NodeList& body, const LayoutOptions& options) {
    std::vector<LayoutBox> boxes;
    for (const auto& n : body) {
        // Single letters bypass layoutSymbol, which would set them in math italic; other nodes are
        // laid out normally.
        if (n.kind() == ParseNode::Kind::mathOrd || n.kind() == ParseNode::Kind::textOrd)
            boxes.push_back(opTextGlyph(symbolCodepoint(*n.symbolText(), Mode::math), options));
        else
            boxes.push_back(layoutGuarded(n, options));
    }
    return makeHBox(std::move(boxes));
}

LayoutBox layoutOpWithLimits(const ParseNode& baseNode, const std::optional<ParseNode>& sup,
                             const std::optional<ParseNode>& sub, const LayoutOptions& options) {
    if (auto on = baseNode.getIf<nodes::OperatorName>()) {
        // Letters of a limits-taking name (\limsup, \argmax) stay upright, as without limits.
        return layoutOpLimitsInner(layoutOperatorName(on->body, options), sup, sub, 0, 0, true, options);
    }
    if (auto op = baseNode.getIf<nodes::Op>()) {
        OpBase b = buildOpBase(op->name, op->symbol, op->body, options);
        bool suppress = op->suppressBaseShift.value_or(false);
        // Lowers a symbol so that its middle lies on the math axis: height 1.2, depth 0.2 and axis
        // 0.25 give 0.5 - 0.25 = 0.25. It must be read before b.base is moved away below.
        double s = op->symbol && !suppress ? (b.base.height - b.base.depth) / 2 - options.metrics().axisHeight : 0;
        return layoutOpLimitsInner(std::move(b.base), sup, sub, b.slant, s, !suppress, options);
    }
    return layoutSupSub(baseNode, sup, sub, options);
}

} // namespace vandrel
