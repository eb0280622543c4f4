/*
 * Chooses and builds delimiters of a wanted height and lays out \left ... \right groups around
 * their content. makeStretchyDelim is the central step: it takes the smallest glyph that is tall
 * enough and otherwise builds a taller shape from pieces or a path, centred on the math axis.
 * layoutDelimSizing does the same for the fixed sizes of \big and its relatives. layoutLeftRight
 * measures the content, turns that into a target height with leftRightDelimTotalHeight and asks
 * for both delimiters; if the content holds a \middle it needs two passes, because that delimiter
 * must have the same height.
 */
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Layout/SvgPathParser.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

namespace vandrel {
namespace {

// Stretched delimiters taller than this are drawn at this height: a larger one would only come
// from absurd input (a rule a kilometre high) and would cost pieces and path text without limit.
constexpr double kMaxDelimHeight = 1000.0;

bool isNone(std::string_view n) { return n.empty() || n == "."; }
bool isSingleBar(std::string_view n) { return n == "|" || n == "\\vert" || n == "\\lvert" || n == "\\rvert"; }
bool isDoubleBar(std::string_view n) { return n == "\\|" || n == "\\Vert" || n == "\\lVert" || n == "\\rVert"; }

uint32_t delimCodepoint(std::string_view name) { return symbolCodepoint(name, Mode::math); }

LayoutBox nullDelim() { return LayoutBox::kern(0); }

// Height of one repeated piece of the bar. makeVertDelimBox divides by it, so the fallback for
// missing metrics must not be 0.
double vertRepeatPieceHeight(bool isDouble) {
    auto m = metrics(FontId::size1Regular, isDouble ? 0x2225 : 0x2223);
    return m ? m->height + m->depth : 0.5;
}

// Writes the outline of one or two bars in thousandths of an em, with y growing downwards. m is
// the length of the straight run between the fixed ends; it appears as m on the way down and as -m
// on the way back up, and the two must match for the outline to close properly.
std::string tallVertSvgPathData(long m, bool isDouble) {
    const std::string a = " v585 c2.667,10,9.667,15,21,15 c10,0,16.667,-5,20,-15 v-585 v";
    const std::string b = " v-585 c-2.667,-10,-9.667,-15,-21,-15 c-10,0,-16.667,5,-20,15z M188 15 H145 v585 v";
    const std::string c = " v-585 c-2.667,-10,-9.667,-15,-21,-15 c-10,0,-16.667,5,-20,15z M410 15 H367 v585 v";
    std::string ms = std::to_string(m), neg = std::to_string(-m);
    std::string s = "M145 15 v585 v" + ms + a + neg + b + ms + " v585 h43z";
    if (isDouble) s += " M367 15 v585 v" + ms + a + neg + c + ms + " v585 h43z";
    return s;
}

PathCommands mapVertPathYToBaseline(const PathCommands& path, double v, double height, double depth) {
    // The path runs from y = 0 at its top to v / 1000 at its bottom. Scaling by k and subtracting
    // height sends the top to -height and the bottom to depth, with the baseline at 0. A v of 0
    // leaves the scale at 1 and avoids a division by zero.
    double k = v > 0 ? (height + depth) / (v / 1000) : 1;
    PathCommands out = path;
    for (auto& c : out) {
        if (c.type == PathCommand::Type::close) continue;
        c.y = k * c.y - height;
        // Control points need the same mapping as end points or the curves would bend out of
        // shape. Only cubic curves use the second one.
        if (c.type == PathCommand::Type::cubicTo || c.type == PathCommand::Type::quadTo) c.y1 = k * c.y1 - height;
        if (c.type == PathCommand::Type::cubicTo) c.y2 = k * c.y2 - height;
    }
    return out;
}

LayoutBox makeVertDelimBox(double h, bool isDouble, bool isSizedDelim, const LayoutOptions& options) {
    h = std::min(h, kMaxDelimHeight);
    double p = vertRepeatPieceHeight(isDouble);
    // Two end pieces plus as many whole pieces as are needed to reach h, so the bar may come out
    // taller than asked. With p = 0.5 and h = 1.8 that is ceil(0.8 / 0.5) = 2 pieces, so T = 2. If
    // h is below 2p only the ends remain.
    double T = 2 * p + p * std::max(0.0, std::ceil((h - 2 * p) / p));
    // A sized single bar is lengthened further, by 1.2 below the largest size and by 1.135 from
    // there on. The T = 2 above becomes 2.4, which makes m 1400 and v 2400.
    if (isSizedDelim && !isDouble) T *= h < 3 ? 1.2 : 1.135;
    long m = std::lround(std::max(0.0, T - 2 * p) * 1000);
    long v = std::lround(T * 1000);
    // Places the middle of the bar on the axis: T = 2.4 with the axis at 0.25 has depth 0.95 and
    // height 1.45.
    double e = std::max(0.0, T / 2 - options.metrics().axisHeight);
    PathCommands path = scaled(parseSvgPath(tallVertSvgPathData(m, isDouble)), 0.001);
    path = mapVertPathYToBaseline(path, double(v), T - e, e);
    return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(path), true}, isDouble ? 0.556 : 0.333, T - e, e,
                           options.color);
}

// Other extensible delimiters (arrows, bars): the extension font's pieces, centred on the axis.
std::optional<LayoutBox> makeRecipeStackDelim(uint32_t cp, double h, const LayoutOptions& options) {
    auto recipe = extensibleRecipe(cp);
    // Without a repeatable piece the delimiter cannot grow; the empty result sends the caller back
    // to a plain glyph.
    if (!recipe || !recipe->repeat) return std::nullopt;
    auto piece = [&](uint32_t c) -> std::optional<LayoutBox> {
        // A code of 0 marks a piece that the recipe does not have, and a piece without metrics is
        // left out in the same way.
        if (!c) return std::nullopt;
        auto m = metrics(FontId::size4Regular, c);
        if (!m) return std::nullopt;
        return LayoutBox::glyph(FontId::size4Regular, c, m->width, m->height, m->depth, options.color);
    };
    auto top = piece(recipe->top), rep = piece(recipe->repeat), bottom = piece(recipe->bottom), middle = piece(recipe->middle);
    // The height is used as a divisor below, so a repeat piece with no height cannot be used.
    if (!rep || rep->totalHeight() <= 0) return std::nullopt;
    double fixed = (top ? top->totalHeight() : 0) + (bottom ? bottom->totalHeight() : 0) + (middle ? middle->totalHeight() : 0);
    double r = rep->totalHeight();
    // Enough repeats to fill what the fixed pieces leave: h = 3.0, fixed = 1.0 and r = 0.6 give
    // ceil(3.33) = 4. With a middle piece an odd count is raised by one, so that both halves are
    // equally long and the middle stays in the centre.
    int count = int(std::max(0.0, std::ceil((h - fixed) / r)));
    if (middle && count % 2) ++count;
    std::vector<VBoxChild> children;
    auto add = [&](const std::optional<LayoutBox>& b) { if (b) children.push_back(VBoxChild::ofBox(*b)); };
    add(top);
    int firstHalf = middle ? count / 2 : count;
    for (int i = 0; i < firstHalf; ++i) add(rep);
    if (middle) {
        add(middle);
        for (int i = 0; i < count - firstHalf; ++i) add(rep);
    }
    add(bottom);
    LayoutBox box = makeVBox(std::move(children));
    // The stack is measured first and its height then split around the axis: a total of 3.4 with
    // the axis at 0.25 becomes 1.95 above the baseline and 1.45 below.
    double total = box.height, axis = options.metrics().axisHeight;
    box.height = total / 2 + axis;
    box.depth = total / 2 - axis;
    box.color = options.color;
    return box;
}

} // namespace

// Brings the different spellings of the angle brackets to one name, so that the symbol lookup and
// the stacking rules need to know just that one. Other names pass unchanged.
std::string normalizeDelim(std::string_view n) {
    if (n == "<" || n == "\\lt" || n == "\u27E8") return "\\langle";
    if (n == ">" || n == "\\gt" || n == "\u27E9") return "\\rangle";
    return std::string(n);
}

// Tries the cheapest form first: nothing for an empty name or ".", a drawn path for bars over 1
// em, then the main font, the four size fonts in rising order, and last a shape built to measure.
// If that cannot be built, the tallest glyph found is used, so the result may be shorter than h.
LayoutBox makeStretchyDelim(std::string_view rawName, double h, const LayoutOptions& options) {
    std::string name = normalizeDelim(rawName);
    if (isNone(name)) return nullDelim();
    // Only a NaN differs from itself. It would pass through the limit below unchanged and later
    // reach a conversion to an integer, so it is replaced by 0.
    if (!(h == h)) h = 0;
    h = std::min(h, kMaxDelimHeight);
    if (h > 1.0 && isSingleBar(name)) return makeVertDelimBox(h, false, false, options);
    if (h > 1.0 && isDoubleBar(name)) return makeVertDelimBox(h, true, false, options);
    uint32_t cp = delimCodepoint(name);
    FontId font = FontId::mainRegular;
    CharMetrics m{0.2, 0.7, 0, 0, 0.4};
    auto main = metrics(FontId::mainRegular, cp);
    bool done = false;
    if (main) {
        m = *main;
        done = m.height + m.depth >= h;
    }
    if (!done) {
        static constexpr FontId kSizes[] = {FontId::size1Regular, FontId::size2Regular, FontId::size3Regular,
                                            FontId::size4Regular};
        // Stops at the first size that is tall enough. The last size is accepted whatever its
        // height, and a size that lacks the character leaves the previous choice standing.
        for (int i = 0; i < 4 && !done; ++i) {
            if (auto sm = metrics(kSizes[i], cp)) {
                font = kSizes[i];
                m = *sm;
                done = i == 3 || sm->height + sm->depth >= h;
            } else if (i == 0) {
                font = FontId::mainRegular;
            }
        }
    }
    // The small tolerance keeps a glyph that fits except for rounding from being replaced by a
    // built one. Both spellings are checked because the list of delimiters that must not be
    // stacked may hold either.
    if (h > m.height + m.depth + 0.000001 && !isStackNeverDelim(rawName) && !isStackNeverDelim(name)) {
        if (auto kind = classifyStackable(name)) {
            auto built = kind->kind == StackDelimKind::brace || kind->kind == StackDelimKind::group
                             ? makeGlyphStackDelim(*kind, h, options)
                             : makeTallSvgDelim(*kind, h, options);
            if (built) return *built;
        } else if (auto stacked = makeRecipeStackDelim(cp, h, options)) {
            return *stacked;
        }
    }
    return LayoutBox::glyph(font, cp, m.width, m.height, m.depth, options.color);
}

// Sizes 1 to 4 have their own font and target height. The size is clamped before it indexes the
// table, so a value outside the range cannot read past its ends. Bars are always drawn as paths
// here, even at the small sizes.
LayoutBox layoutDelimSizing(int size, std::string_view rawName, const LayoutOptions& options) {
    static constexpr double kSizeToMaxHeight[] = {0, 1.2, 1.8, 2.4, 3.0};
    std::string name = normalizeDelim(rawName);
    if (isNone(name)) return nullDelim();
    double target = kSizeToMaxHeight[std::clamp(size, 0, 4)];
    if (isSingleBar(name)) return makeVertDelimBox(target, false, true, options);
    if (isDoubleBar(name)) return makeVertDelimBox(target, true, true, options);
    FontId font = size <= 1 ? FontId::size1Regular : size == 2 ? FontId::size2Regular : size == 3 ? FontId::size3Regular
                  : size == 4 ? FontId::size4Regular : FontId::size1Regular;
    uint32_t cp = delimCodepoint(name);
    auto m = metrics(font, cp);
    // No glyph in the size font means that the delimiter is built from pieces. Groups and braces
    // get the full target; recipe stacks get it times 0.901, so 3.0 becomes 2.703.
    if (!m && size >= 1) {
        // No prebuilt size (arrows, groups, moustaches): built from pieces like any tall delimiter,
        // to the height TeX asks of \big ... \Bigg (the box height times the delimiter factor).
        auto kind = classifyStackable(name);
        if (kind && (kind->kind == StackDelimKind::group || kind->kind == StackDelimKind::brace)) {
            if (auto built = makeGlyphStackDelim(*kind, target, options)) return *built;
        } else if (auto stacked = makeRecipeStackDelim(cp, target * 0.901, options)) {
            return *stacked;
        }
    }
    // Last resort if nothing could be built: the glyph of the main font, and if that has no
    // metrics either, fixed measures so that the box still takes up room.
    if (!m) {
        font = FontId::mainRegular;
        m = metrics(font, cp);
    }
    CharMetrics used = m.value_or(CharMetrics{0.2, 0.7, 0, 0, 0.4});
    return LayoutBox::glyph(font, cp, used.width, used.height, used.depth, options.color);
}

// Follows TeX's rule for \left and \right. d is the larger reach of the content from the axis; the
// delimiter covers 90.1 percent of 2d and falls short of it by at most 5 points, and it is never
// lower than the content itself. Content of 1.25 over 0.75 with the axis at 0.25 has d = 1.0; at
// 10 points per em the candidates are 1.802, 1.5 and 2.0, so the result is 2.0.
double leftRightDelimTotalHeight(const LayoutBox& inner, const LayoutOptions& options) {
    const auto& mc = options.metrics();
    double a = mc.axisHeight;
    double d = std::max(inner.height - a, inner.depth + a);
    return std::max({d / 500 * 901, 2 * d - 5 / mc.ptPerEm, inner.height + inner.depth});
}

double genfracDelimTargetHeight(const LayoutOptions& options) {
    if (isDisplay(options.style)) return options.metrics().delim1;
    if (sizeIndex(options.style) == 2) return 1.157;
    return options.metrics().delim2;
}

// Tells whether a \middle belongs to the group around this node. The walk keeps its own stack on
// the heap, so deep trees do not use up the call stack. The style is carried along because it
// selects the branch of a math choice; the nodes are held by pointer, so the tree must not change
// during the walk.
bool nodeContainsMiddle(const ParseNode& root, MathStyle rootStyle) {
    using K = ParseNode::Kind;
    std::vector<std::pair<const ParseNode*, MathStyle>> stack{{&root, rootStyle}};
    auto push = [&](const ParseNode& n, MathStyle s) { stack.emplace_back(&n, s); };
    auto pushIf = [&](const std::optional<ParseNode>& n, MathStyle s) {
        if (n) push(*n, s);
    };
    auto pushList = [&](const NodeList& list, MathStyle s) {
        for (const auto& n : list) push(n, s);
    };
    // Text and sizing groups take the text size of the style (a script style reads as text).
    auto textSize = [](MathStyle s) {
        if (s == MathStyle::script || s == MathStyle::scriptScript) return MathStyle::text;
        if (s == MathStyle::scriptCramped || s == MathStyle::scriptScriptCramped) return MathStyle::textCramped;
        return s;
    };
    std::vector<const ProofBranch*> branches;
    while (!stack.empty()) {
        auto [n, s] = stack.back();
        stack.pop_back();
        if (!n->data) continue;
        switch (n->kind()) {
        case K::middle: return true;
        case K::supSub: {
            const auto& x = n->as<nodes::SupSub>();
            pushIf(x.base, s);
            pushIf(x.sup, superscriptStyle(s));
            pushIf(x.sub, subscriptStyle(s));
            break;
        }
        case K::genfrac: {
            const auto& g = n->as<nodes::Genfrac>();
            push(g.numer, numeratorStyle(s));
            push(g.denom, denominatorStyle(s));
            break;
        }
        case K::sqrt: {
            const auto& q = n->as<nodes::Sqrt>();
            push(q.body, crampedStyle(s));
            pushIf(q.index, isCramped(s) ? MathStyle::scriptScriptCramped : MathStyle::scriptScript);
            break;
        }
        case K::xArrow: {
            const auto& x = n->as<nodes::XArrow>();
            push(x.body, superscriptStyle(s));
            pushIf(x.below, subscriptStyle(s));
            break;
        }
        case K::cdArrow: {
            const auto& a = n->as<nodes::CdArrow>();
            pushIf(a.labelAbove, superscriptStyle(s));
            pushIf(a.labelBelow, subscriptStyle(s));
            break;
        }
        case K::text: pushList(n->as<nodes::Text>().body, textSize(s)); break;
        case K::hbox: pushList(n->as<nodes::HBox>().body, textSize(s)); break;
        case K::sizing: pushList(n->as<nodes::Sizing>().body, textSize(s)); break;
        case K::styling: {
            const auto& y = n->as<nodes::Styling>();
            // An explicit style replaces the inherited one, cramped or not, just as it does in
            // layoutNodeDispatch.
            MathStyle named = MathStyle::text;
            switch (y.style) {
            case StyleStr::display: named = MathStyle::display; break;
            case StyleStr::text: named = MathStyle::text; break;
            case StyleStr::script: named = MathStyle::script; break;
            case StyleStr::scriptscript: named = MathStyle::scriptScript; break;
            }
            pushList(y.body, named);
            break;
        }
        case K::mathChoice: {
            const auto& m = n->as<nodes::MathChoice>();
            int si = sizeIndex(s);
            // Only the branch that will be laid out is searched. A \middle in another branch would
            // otherwise cause two passes for a delimiter that never appears.
            pushList(isDisplay(s) ? m.display : si == 0 ? m.text : si == 1 ? m.script : m.scriptscript, s);
            break;
        }
        case K::ordGroup: pushList(n->as<nodes::OrdGroup>().body, s); break;
        case K::operatorName: pushList(n->as<nodes::OperatorName>().body, s); break;
        case K::phantom: pushList(n->as<nodes::Phantom>().body, s); break;
        case K::color: pushList(n->as<nodes::Color>().body, s); break;
        case K::mclass: pushList(n->as<nodes::MClass>().body, s); break;
        case K::href: pushList(n->as<nodes::Href>().body, s); break;
        case K::pmb: pushList(n->as<nodes::Pmb>().body, s); break;
        case K::html: pushList(n->as<nodes::Html>().body, s); break;
        case K::op:
            if (const auto& body = n->as<nodes::Op>().body) pushList(*body, s);
            break;
        case K::htmlMathML: pushList(n->as<nodes::HtmlMathML>().html, s); break;
        case K::tag: {
            const auto& t = n->as<nodes::Tag>();
            pushList(t.body, s);
            pushList(t.tag, s);
            break;
        }
        case K::accent: push(n->as<nodes::Accent>().base, s); break;
        case K::accentUnder: push(n->as<nodes::AccentUnder>().base, s); break;
        case K::horizBrace: push(n->as<nodes::HorizBrace>().base, s); break;
        case K::raiseBox: push(n->as<nodes::RaiseBox>().body, s); break;
        case K::enclose: push(n->as<nodes::Enclose>().body, s); break;
        case K::font: push(n->as<nodes::Font>().body, s); break;
        case K::lap: push(n->as<nodes::Lap>().body, s); break;
        case K::overline: push(n->as<nodes::Overline>().body, s); break;
        case K::underline: push(n->as<nodes::Underline>().body, s); break;
        case K::vphantom: push(n->as<nodes::VPhantom>().body, s); break;
        case K::smash: push(n->as<nodes::Smash>().body, s); break;
        case K::vcenter: push(n->as<nodes::VCenter>().body, s); break;
        case K::environment: push(n->as<nodes::Environment>().nameGroup, s); break;
        case K::cdLabel: push(n->as<nodes::CdLabel>().label, s); break;
        case K::cdLabelParent: push(n->as<nodes::CdLabelParent>().fragment, s); break;
        case K::array: {
            const auto& a = n->as<nodes::ArrayInfo>();
            for (const auto& row : a.body) pushList(row, s);
            // Only tags written out in the source hold content to search; the others are skipped.
            if (a.tags)
                for (const auto& t : *a.tags)
                    if (t.isExplicit) pushList(t.content, s);
            break;
        }
        case K::proofTree: {
            // Every branch's conclusion, premises included; side labels are not searched.
            branches.assign(1, &n->as<nodes::ProofTree>().tree);
            while (!branches.empty()) {
                const ProofBranch* b = branches.back();
                branches.pop_back();
                pushList(b->conclusion, s);
                for (const auto& p : b->premises) branches.push_back(&p);
            }
            break;
        }
        default: break; // a "\middle" inside a nested \left ... \right belongs to that group
        }
    }
    return false;
}

bool bodyContainsMiddle(const NodeList& nodes, MathStyle style) {
    for (const auto& n : nodes)
        if (nodeContainsMiddle(n, style)) return true;
    return false;
}

// Without a \middle the content is laid out once and its height sets the delimiters. With one, a
// first pass measures the content with empty middles and a second draws them at the height found.
// In both cases the outer delimiters are built last.
LayoutBox layoutLeftRight(const NodeList& body, std::string_view left, std::string_view right, const LayoutOptions& options) {
    LayoutBox inner;
    double h = 0;
    if (!bodyContainsMiddle(body, options.style)) {
        inner = layoutExpression(body, options);
        h = leftRightDelimTotalHeight(inner, options);
    } else {
        LayoutOptions o = options;
        o.middlePassDepth = options.middlePassDepth + 1;
        // A node that holds a \middle is laid out in both passes, so nested groups inside such
        // nodes can double the work at each level; eight levels already mean up to 2^8 = 256
        // layouts. Past that depth a single pass with a fixed middle height of 1.0 keeps the cost
        // bounded.
        if (o.middlePassDepth < 9) {
            // An enclosing group may have set this height already. It has to be cleared, or the
            // middles would be drawn at the outer height during measuring and distort h.
            o.leftrightDelimHeight.reset();
            std::vector<LayoutBox> first;
            first.reserve(body.size());
            for (const auto& n : body) first.push_back(layoutGuarded(n, o));
            // Returns copies, since the second pass needs the boxes of the first again.
            BoxFor fromFirst = [&](size_t i, const ParseNode&) { return first[i]; };
            LayoutBox firstBox = layoutExpression(body, o, true, &fromFirst);
            h = leftRightDelimTotalHeight(firstBox, o);
            o.leftrightDelimHeight = h;
            BoxFor second = [&](size_t i, const ParseNode& n) {
                // Only nodes that contain a \middle depend on the new height and are laid out
                // again; the rest reuse their first box. This also needs o.leftrightDelimHeight to
                // be set beforehand, because the lambda reads o by reference.
                return nodeContainsMiddle(n, o.style) ? layoutGuarded(n, o) : first[i];
            };
            inner = layoutExpression(body, o, true, &second);
        } else {
            o.leftrightDelimHeight = 1.0;
            inner = layoutExpression(body, o);
            h = leftRightDelimTotalHeight(inner, o);
        }
    }
    LayoutBox l = makeStretchyDelim(left, h, options), r = makeStretchyDelim(right, h, options);
    // The measures are taken before the three boxes are moved into the content. The group reaches
    // as high and as deep as the largest of them.
    double w = inner.width + l.width + r.width;
    double ht = std::max({inner.height, l.height, r.height}), d = std::max({inner.depth, l.depth, r.depth});
    return LayoutBox::make(BoxKind::leftRight, content::LeftRight{std::move(l), std::move(r), std::move(inner)}, w, ht, d,
                           options.color);
}

} // namespace vandrel
