/*
 * Turns parsed math nodes into boxes. Control enters at layout, which hands the list to
 * layoutExpression; that gives the nodes their math classes, puts space between neighbours and
 * sends each node through layoutGuarded to layoutNodeDispatch. The dispatcher picks the layout for
 * the node's kind and comes back to layoutExpression for lists and to layoutGuarded for single
 * children, so the stack is checked again on the way down. Options are handed down as constant
 * references or changed copies, so a new style or colour reaches just the subtree below it. A
 * subtree laid out at another size has measures in its own em and must be scaled before its parent
 * uses them.
 */
#include "Vandrel/Layout/Layout.h"

#include <algorithm>
#include <cmath>

namespace vandrel {

LayoutBox layout(const NodeList& nodes, LayoutOptions options) {
    // A floor of 0 means not yet set. It is worked out for the thread that runs the layout and
    // then travels with the options, so the nested calls compare against the same limit.
    if (options.stackFloor == 0) options.stackFloor = stackFloorForCurrentThread();
    return layoutExpression(nodes, options, true, nullptr);
}

// Recursion into a child node should pass through here and not call layoutNodeDispatch directly:
// below the stack floor it returns a degraded box, so very deep input loses detail instead of
// overflowing the stack.
LayoutBox layoutGuarded(const ParseNode& node, const LayoutOptions& options) {
    if (!stackAboveFloor(options.stackFloor)) return LayoutBox::degraded();
    return layoutNodeDispatch(node, options);
}

// Decides which binary operators are really binary; the others become ordinary and lose their
// spacing. The first pass looks at the left neighbour, the second at the right one. For a + - b
// the plus stays binary and the minus, coming after a binary, becomes ordinary. A minus that opens
// the list becomes ordinary too.
std::vector<std::optional<MathClass>> applyBinCancellation(const std::vector<std::optional<MathClass>>& c) {
    using M = MathClass;
    auto r = c;
    size_t n = c.size();
    if (n == 0) return r;
    if (c[0] == M::bin) r[0] = M::ord;
    for (size_t i = 0; i + 1 < n; ++i) {
        if (c[i + 1] != M::bin) continue;
        // The left neighbour is read from r, not c, so earlier demotions count. After an ordinary
        // atom, three binaries in a row become bin, ord, bin: the third follows one that is
        // already ordinary. A neighbour without a class, such as a space, demotes as well.
        const auto& p = r[i];
        if (!p || *p == M::op || *p == M::bin || *p == M::rel || *p == M::open || *p == M::punct) r[i + 1] = M::ord;
    }
    for (size_t i = 0; i < n; ++i) {
        if (r[i] != M::bin) continue;
        // The right neighbour is read from the original classes. A binary at the end of the list,
        // or before a relation, closing, punctuation or classless node, has no right operand, as
        // the plus in "a + = b".
        if (i + 1 == n || !c[i + 1] || *c[i + 1] == M::rel || *c[i + 1] == M::close || *c[i + 1] == M::punct)
            r[i] = M::ord;
    }
    return r;
}

namespace {

// Splits the list at its line breaks, lays out each line on its own and stacks them. The caller
// has found at least one break, so there are two lines or more and lines.back() exists. The breaks
// themselves are dropped, which is why the nested layoutExpression calls do not come back here.
LayoutBox layoutMultiline(const NodeList& nodes, const LayoutOptions& options, bool isRealGroup, const BoxFor* boxFor) {
    std::vector<LayoutBox> lines;
    size_t start = 0;
    // The index runs one past the end so that the last line is closed too. A break at the very end
    // of the list therefore gives an empty last line.
    for (size_t i = 0; i <= nodes.size(); ++i) {
        if (i < nodes.size() && nodes[i].kind() != ParseNode::Kind::cr) continue;
        NodeList line(nodes.begin() + long(start), nodes.begin() + long(i));
        if (boxFor) {
            // boxFor expects positions in the whole list, while the inner call counts from the
            // start of the line: item 1 of a line starting at 3 must ask for item 4.
            BoxFor shifted = [&, start](size_t j, const ParseNode& n) { return (*boxFor)(start + j, n); };
            lines.push_back(layoutExpression(line, options, isRealGroup, &shifted));
        } else {
            lines.push_back(layoutExpression(line, options, isRealGroup, nullptr));
        }
        start = i + 1;
    }
    double pt = options.metrics().ptPerEm;
    std::vector<VBoxChild> children;
    double width = 0, height = 0;
    for (size_t k = 0; k < lines.size(); ++k) {
        width = std::max(width, lines[k].width);
        if (k == 0) {
            height = lines[k].height;
        } else {
            // Baselines are 12 points apart if the lines leave room, with at least 1 point between
            // them. Depth 2 and height 7 give a gap of 3; depth 4 and height 10 would give -2, so
            // the gap is 1 and the baselines are 15 apart.
            double kern = std::max(1.0 / pt, 12.0 / pt - lines[k - 1].depth - lines[k].height);
            children.push_back(VBoxChild::ofKern(kern));
            height += lines[k - 1].depth + kern + lines[k].height;
        }
        children.push_back(VBoxChild::ofBox(lines[k]));
    }
    LayoutBox box = makeVBox(std::move(children));
    // The measures are set by hand so that the baseline of the stack is the baseline of its last
    // line; everything above it counts as height.
    box.width = width;
    box.height = height;
    box.depth = lines.back().depth;
    box.color = options.color;
    return box;
}

bool delimMissing(const std::optional<std::string>& d) { return !d || d->empty() || *d == "."; }

} // namespace

// boxFor, if given, supplies the box for each position instead of a fresh layout; layoutLeftRight
// uses it to reuse boxes. Spacing still comes from the nodes, so the supplied boxes must match
// them in order. With isRealGroup false no space is put between atoms.
LayoutBox layoutExpression(const NodeList& nodes, const LayoutOptions& options, bool isRealGroup, const BoxFor* boxFor) {
    if (nodes.empty()) return LayoutBox::empty();
    for (const auto& n : nodes)
        if (n.kind() == ParseNode::Kind::cr) return layoutMultiline(nodes, options, isRealGroup, boxFor);

    std::vector<std::optional<MathClass>> classes;
    classes.reserve(nodes.size());
    for (const auto& n : nodes) classes.push_back(nodeMathClass(n));
    classes = applyBinCancellation(classes);

    const double quad = options.metrics().quad;
    const bool tight = isTight(options.style);
    std::vector<LayoutBox> boxes;
    boxes.reserve(nodes.size() * 2);
    // Index of the last node that had a class. Spaces and kerns do not update it, so the atoms on
    // both sides of an explicit space still get their normal spacing in addition to it.
    std::optional<size_t> previous;
    for (size_t i = 0; i < nodes.size(); ++i) {
        LayoutBox box = boxFor ? (*boxFor)(i, nodes[i]) : layoutGuarded(nodes[i], options);
        if (isRealGroup && classes[i] && previous) {
            double s = 0;
            // A \middle delimiter gets no automatic space on either side, although it has a class.
            bool middle = nodes[*previous].kind() == ParseNode::Kind::middle || nodes[i].kind() == ParseNode::Kind::middle;
            if (!middle) {
                s = atomSpacingMu(*classes[*previous], *classes[i], tight);
                // The option can only reduce the space around a relation, never widen it.
                if (options.alignRelationSpacing && (classes[*previous] == MathClass::rel || classes[i] == MathClass::rel))
                    s = std::min(s, *options.alignRelationSpacing);
            }
            // Spacing is given in mu, 18 to the quad: 5 mu with a quad of 1 is a kern of about
            // 0.278.
            if (s > 0) boxes.push_back(LayoutBox::kern(s * quad / 18.0));
        }
        if (classes[i]) previous = i;
        boxes.push_back(std::move(box));
    }
    return makeHBox(std::move(boxes));
}

MathClass mclassStrToMathClass(std::string_view name) {
    if (name == "mop") return MathClass::op;
    if (name == "mbin") return MathClass::bin;
    if (name == "mrel") return MathClass::rel;
    if (name == "mopen") return MathClass::open;
    if (name == "mclose") return MathClass::close;
    if (name == "mpunct") return MathClass::punct;
    if (name == "minner") return MathClass::inner;
    return MathClass::ord;
}

// Gives the class that decides the spacing around a node. No value means that the node takes no
// part in spacing: layoutExpression looks past it, while applyBinCancellation treats it as a
// missing operand.
std::optional<MathClass> nodeMathClass(const ParseNode& node) {
    using K = ParseNode::Kind;
    switch (node.kind()) {
    case K::atom:
        switch (node.as<nodes::Atom>().family) {
        case AtomFamily::bin: return MathClass::bin;
        case AtomFamily::close: return MathClass::close;
        case AtomFamily::inner: return MathClass::inner;
        case AtomFamily::open: return MathClass::open;
        case AtomFamily::punct: return MathClass::punct;
        case AtomFamily::rel: return MathClass::rel;
        }
        return MathClass::ord;
    case K::opToken: case K::op: case K::operatorName: return MathClass::op;
    case K::spacing: case K::kern: case K::lap: return std::nullopt;
    // Scripts do not change the class, so a relation with a superscript is still spaced as a
    // relation. Scripts without a base have no class.
    case K::supSub: {
        const auto& s = node.as<nodes::SupSub>();
        if (!s.base) return std::nullopt;
        return nodeMathClass(*s.base);
    }
    case K::genfrac: {
        const auto& g = node.as<nodes::Genfrac>();
        // A bare fraction is inner and gets space from its neighbours; one real delimiter on
        // either side makes it ordinary.
        return delimMissing(g.leftDelim) && delimMissing(g.rightDelim) ? MathClass::inner : MathClass::ord;
    }
    case K::leftRight: return MathClass::inner;
    case K::delimSizing: return mclassStrToMathClass(node.as<nodes::DelimSizing>().mclass);
    case K::mclass: return mclassStrToMathClass(node.as<nodes::MClass>().mclass);
    case K::xArrow: case K::cdArrow: return MathClass::rel;
    case K::html:
        // The first child that has a class speaks for the whole group; leading spaces are passed
        // over.
        for (const auto& n : node.as<nodes::Html>().body)
            if (auto c = nodeMathClass(n)) return c;
        return std::nullopt;
    case K::htmlMathML:
        for (const auto& n : node.as<nodes::HtmlMathML>().html)
            if (auto c = nodeMathClass(n)) return c;
        return std::nullopt;
    default: return MathClass::ord;
    }
}

// Strips wrappers that hold a single child, in whatever order they are nested, and stops at a
// group with none or several. The result refers into the given tree and is valid only as long as
// that tree. The loop is bounded, so after 4096 layers it returns the wrapper it has reached.
const ParseNode& getBaseElem(const ParseNode& node) {
    const ParseNode* n = &node;
    for (int guard = 0; guard < 4096; ++guard) {
        if (auto g = n->getIf<nodes::OrdGroup>(); g && g->body.size() == 1) n = &g->body[0];
        else if (auto c = n->getIf<nodes::Color>(); c && c->body.size() == 1) n = &c->body[0];
        else if (auto f = n->getIf<nodes::Font>()) n = &f->body;
        else if (auto h = n->getIf<nodes::Html>(); h && h->body.size() == 1) n = &h->body[0];
        else break;
    }
    return *n;
}

namespace {

LayoutBox layoutOpNode(const nodes::Op& op, const LayoutOptions& options) {
    OpBase b = buildOpBase(op.name, op.symbol, op.body, options);
    LayoutBox box = b.base;
    // u is how high the middle of the box lies above the baseline and a is the axis height; the
    // operator has to move down by u - a. Height 1.0 and depth 0.2 give u = 0.4, so with a = 0.25
    // it moves by 0.15 to height 0.85 and depth 0.35.
    double u = (box.height - box.depth) / 2, a = options.metrics().axisHeight;
    bool suppress = op.suppressBaseShift.value_or(false);
    // For a symbol the shift is recorded in height and depth alone and the total stays the same.
    // An operator built from a body is wrapped in a raise box below, and one with neither symbol
    // nor body is not shifted.
    if (op.symbol) {
        if (!suppress && std::fabs(u - a) > 0.001) {
            box.height -= u - a;
            box.depth += u - a;
        }
        return box;
    }
    if (!suppress && op.body && std::fabs(u - a) > 0.001) {
        double h = std::max(0.0, box.height - (u - a)), d = std::max(0.0, box.depth + (u - a)), w = box.width;
        return LayoutBox::make(BoxKind::raiseBox, content::RaiseBox{box, a - u}, w, h, d, options.color);
    }
    return box;
}

LayoutBox layoutGenfrac(const nodes::Genfrac& g, const LayoutOptions& options) {
    double t = 0;
    if (g.hasBarLine) t = g.barSize ? measurementToEm(*g.barSize, options) : options.metrics().defaultRuleThickness;
    LayoutBox frac = layoutFraction(g.numer, g.denom, t, g.continued, options);
    // Without delimiters the fraction gets 0.12 of space on both sides; a continued fraction drops
    // the one on the right.
    if (delimMissing(g.leftDelim) && delimMissing(g.rightDelim))
        return makeHBox({LayoutBox::kern(0.12), frac, LayoutBox::kern(g.continued ? 0 : 0.12)});
    // The delimiter height follows from the style alone, not from how tall the fraction is. A side
    // with no delimiter is passed as ".", which becomes a box of zero width.
    double h = genfracDelimTargetHeight(options);
    LayoutBox left = makeStretchyDelim(delimMissing(g.leftDelim) ? "." : *g.leftDelim, h, options);
    LayoutBox right = makeStretchyDelim(delimMissing(g.rightDelim) ? "." : *g.rightDelim, h, options);
    double w = left.width + frac.width + right.width;
    double ht = std::max({left.height, frac.height, right.height});
    double d = std::max({left.depth, frac.depth, right.depth});
    return LayoutBox::make(BoxKind::leftRight, content::LeftRight{left, right, frac}, w, ht, d, options.color);
}

LayoutBox emptyBox() { return LayoutBox::empty(); }

} // namespace

// The child boxes are laid out here, but the stack check is in layoutGuarded, so callers should
// come through that. A node without data, or of a kind not listed, gives an empty box and not an
// error.
LayoutBox layoutNodeDispatch(const ParseNode& node, const LayoutOptions& options) {
    using K = ParseNode::Kind;
    if (!node.data) return emptyBox();
    switch (node.kind()) {
    case K::atom: case K::mathOrd: case K::textOrd: case K::opToken:
        return layoutSymbol(*node.symbolText(), node.mode, options);
    case K::spacing: return layoutSpacingCommand(node.as<nodes::Spacing>().text, options);
    case K::ordGroup: return layoutExpression(node.as<nodes::OrdGroup>().body, options);
    case K::supSub: {
        const auto& s = node.as<nodes::SupSub>();
        if (!s.base) return layoutSupSub(std::nullopt, s.sup, s.sub, options);
        // An operator in the right style carries its scripts above and below as limits; otherwise
        // they are set at its side.
        if (shouldUseOpLimits(*s.base, options)) return layoutOpWithLimits(*s.base, s.sup, s.sub, options);
        return layoutSupSub(s.base, s.sup, s.sub, options);
    }
    case K::genfrac: return layoutGenfrac(node.as<nodes::Genfrac>(), options);
    case K::sqrt: {
        const auto& s = node.as<nodes::Sqrt>();
        return layoutRadical(s.body, s.index, options);
    }
    case K::accent: {
        const auto& a = node.as<nodes::Accent>();
        return layoutAccent(a.label, a.base, a.isStretchy.value_or(false), a.isShifty.value_or(false), a.label == "\\c",
                            options);
    }
    case K::accentUnder: {
        const auto& a = node.as<nodes::AccentUnder>();
        return layoutAccent(a.label, a.base, a.isStretchy.value_or(false), false, true, options);
    }
    case K::op: return layoutOpNode(node.as<nodes::Op>(), options);
    case K::operatorName: return layoutOperatorName(node.as<nodes::OperatorName>().body, options);
    case K::font: {
        const auto& f = node.as<nodes::Font>();
        return layoutFont(f.font, f.body, options);
    }
    case K::text: {
        const auto& t = node.as<nodes::Text>();
        // Text with a font is wrapped in a group so that layoutFont, which takes a single node,
        // can handle the list.
        if (t.font) return layoutFont(*t.font, ParseNode::make(nodes::OrdGroup{t.body, std::nullopt}, node.mode), options);
        return layoutText(t.body, options);
    }
    case K::color: {
        const auto& c = node.as<nodes::Color>();
        // A colour that cannot be parsed leaves the current one in force. The colour is given to
        // the options for the children and also to the finished box.
        Color color = Color::parse(c.color).value_or(options.color);
        return layoutExpression(c.body, options.withColor(color)).withColor(color);
    }
    case K::styling: {
        const auto& s = node.as<nodes::Styling>();
        MathStyle style = MathStyle::text;
        switch (s.style) {
        case StyleStr::display: style = MathStyle::display; break;
        case StyleStr::text: style = MathStyle::text; break;
        case StyleStr::script: style = MathStyle::script; break;
        case StyleStr::scriptscript: style = MathStyle::scriptScript; break;
        }
        LayoutBox body = layoutExpression(s.body, options.withStyle(style));
        // The body was measured in the em of its own style. Going from a multiplier of 1 to 0.7, a
        // body 2 wide takes 1.4 in the parent. When both sizes agree the body is returned without
        // a wrapper.
        double r = sizeMultiplier(style) / options.sizeMultiplier();
        if (std::fabs(r - 1) < 0.001) return body;
        double w = body.width * r, h = body.height * r, d = body.depth * r;
        return LayoutBox::make(BoxKind::scaled, content::Scaled{std::move(body), r}, w, h, d, options.color);
    }
    case K::sizing: {
        const auto& s = node.as<nodes::Sizing>();
        return layoutSizing(s.size, s.body, options);
    }
    case K::delimSizing: {
        const auto& d = node.as<nodes::DelimSizing>();
        return layoutDelimSizing(d.size, d.delim, options);
    }
    case K::leftRight: {
        const auto& lr = node.as<nodes::LeftRight>();
        return layoutLeftRight(lr.body, lr.left, lr.right, options);
    }
    case K::middle: {
        const auto& m = node.as<nodes::Middle>();
        // The height is known only in the later pass of layoutLeftRight. Until then the delimiter
        // is an empty box with the width of a 1.0 probe, so it cannot affect the height that is
        // being measured.
        if (options.leftrightDelimHeight) return makeStretchyDelim(m.delim, *options.leftrightDelimHeight, options);
        LayoutBox probe = makeStretchyDelim(m.delim, 1.0, options);
        LayoutBox box = LayoutBox::empty();
        box.width = probe.width;
        box.color = options.color;
        return box;
    }
    case K::overline: return layoutOverline(node.as<nodes::Overline>().body, options);
    case K::underline: return layoutUnderline(node.as<nodes::Underline>().body, options);
    case K::rule: {
        const auto& r = node.as<nodes::Rule>();
        double w = measurementToEm(r.width, options), h = measurementToEm(r.height, options);
        double s = r.shift ? measurementToEm(*r.shift, options) : 0;
        // The shift moves the rule up or down: a height of 0.4 with a shift of -0.1 reports 0.3
        // above the baseline and 0.1 below.
        return LayoutBox::rule(w, std::max(0.0, h + s), s < 0 ? -s : 0, h, s, options.color);
    }
    case K::kern: return LayoutBox::kern(measurementToEm(node.as<nodes::Kern>().dimension, options));
    case K::phantom: {
        // The content is laid out only to be measured; the empty box takes over its size but draws
        // nothing. The vphantom case below leaves the width at 0.
        LayoutBox b = layoutExpression(node.as<nodes::Phantom>().body, options);
        LayoutBox out = LayoutBox::empty();
        out.width = b.width; out.height = b.height; out.depth = b.depth;
        return out;
    }
    case K::vphantom: {
        LayoutBox b = layoutGuarded(node.as<nodes::VPhantom>().body, options);
        LayoutBox out = LayoutBox::empty();
        out.height = b.height; out.depth = b.depth;
        return out;
    }
    case K::smash: {
        const auto& s = node.as<nodes::Smash>();
        LayoutBox b = layoutGuarded(s.body, options);
        // Only the reported measures are zeroed. The content is still drawn at full size and may
        // overlap its neighbours.
        if (s.smashHeight) b.height = 0;
        if (s.smashDepth) b.depth = 0;
        return b;
    }
    case K::mclass: return layoutExpression(node.as<nodes::MClass>().body, options);
    case K::htmlMathML: return layoutExpression(node.as<nodes::HtmlMathML>().html, options);
    case K::array: {
        const auto& a = node.as<nodes::ArrayInfo>();
        if (a.isCD.value_or(false)) return layoutCD(a.body, options);
        return layoutArray(a, options);
    }
    case K::verb: {
        const auto& v = node.as<nodes::Verb>();
        return layoutVerb(v.body, v.star, options);
    }
    case K::href: return layoutHref(node.as<nodes::Href>().body, options);
    case K::hbox: return layoutText(node.as<nodes::HBox>().body, options);
    case K::horizBrace: {
        const auto& b = node.as<nodes::HorizBrace>();
        return layoutHorizBrace(b.base, b.isOver, b.label, options);
    }
    case K::enclose: return layoutEnclose(node.as<nodes::Enclose>(), options);
    case K::lap: {
        const auto& l = node.as<nodes::Lap>();
        LayoutBox body = layoutGuarded(l.body, options);
        std::vector<LayoutBox> parts;
        // The negative kern decides where the content falls around the current point: a body 2
        // wide starts at -2 for llap and at -1 for clap, and at 0 otherwise. The width of the
        // whole is then set to 0, so what follows is not pushed along.
        if (l.alignment == "llap") parts.push_back(LayoutBox::kern(-body.width));
        else if (l.alignment == "clap" && body.width != 0) parts.push_back(LayoutBox::kern(-body.width / 2));
        double h = body.height, d = body.depth;
        parts.push_back(std::move(body));
        LayoutBox box = makeHBox(std::move(parts));
        box.width = 0; box.height = h; box.depth = d; box.color = options.color;
        return box;
    }
    case K::mathChoice: {
        const auto& m = node.as<nodes::MathChoice>();
        int s = sizeIndex(options.style);
        // Display style is tested first, then size index 0 picks text, 1 script and the rest
        // scriptscript. nodeContainsMiddle repeats this choice and has to stay in step.
        const NodeList& list = isDisplay(options.style) ? m.display : s == 0 ? m.text : s == 1 ? m.script : m.scriptscript;
        return layoutExpression(list, options);
    }
    case K::raiseBox: {
        const auto& r = node.as<nodes::RaiseBox>();
        return layoutRaiseBox(measurementToEm(r.dy, options), r.body, options);
    }
    case K::vcenter: {
        LayoutBox body = layoutGuarded(node.as<nodes::VCenter>().body, options);
        double a = options.metrics().axisHeight;
        // The shift brings the middle of the body onto the axis: 0.5 above and 0.5 below with the
        // axis at 0.25 becomes 0.75 and 0.25.
        double shift = a - (body.height - body.depth) / 2;
        double w = body.width, h = std::max(0.0, body.height + shift), d = std::max(0.0, body.depth - shift);
        Color c = body.color;
        return LayoutBox::make(BoxKind::raiseBox, content::RaiseBox{std::move(body), shift}, w, h, d, c);
    }
    case K::xArrow: {
        const auto& x = node.as<nodes::XArrow>();
        return layoutXArrow(x.label, x.body, x.below, options);
    }
    case K::pmb: return layoutPmb(node.as<nodes::Pmb>().body, options);
    case K::tag: {
        MathStyle s = options.style;
        // A tag is set no smaller than text size: script styles are lifted to text and keep their
        // crampedness, while both display styles stay as they are.
        MathStyle style = s == MathStyle::display || s == MathStyle::displayCramped ? s
                          : isCramped(s) ? MathStyle::textCramped : MathStyle::text;
        return layoutExpression(node.as<nodes::Tag>().tag, options.withStyle(style));
    }
    case K::html: {
        const auto& h = node.as<nodes::Html>();
        return layoutHtml(h.attributes, h.body, options);
    }
    case K::cdArrow: {
        const auto& a = node.as<nodes::CdArrow>();
        return layoutCDArrow(a.direction, a.labelAbove, a.labelBelow, options, 0, 0);
    }
    case K::proofTree: return layoutProofBranch(node.as<nodes::ProofTree>().tree, options);
    default: return emptyBox();
    }
}

} // namespace vandrel
