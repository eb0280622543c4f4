/*
 * Builds fractions and binomials from prefix commands such as \frac and \genfrac, and from infix
 * ones such as \over. An infix handler cannot see its operands, so it returns an Infix node naming
 * the prefix command that is to build the fraction. Those replacement commands are registered here
 * too, some under internal names with two backslashes. The prefix handlers fill a Genfrac node and
 * wrap it in a Styling node when the command fixes a style.
 */
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

// Without a style the fraction is returned unchanged and takes its size from the context.
ParseNode wrapStyle(const FunctionContext& ctx, ParseNode frac, std::optional<StyleStr> style) {
    if (!style) return frac;
    return makeNode(ctx, nodes::Styling{*style, {std::move(frac)}});
}

ParseNode handleGenfrac(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string& f = ctx.funcName;
    nodes::Genfrac g;
    g.numer = args[0];
    g.denom = args[1];
    g.continued = f == "\\cfrac";
    // \frac, \dfrac, \tfrac and \cfrac match none of these branches and keep the Genfrac defaults
    // for bar and delimiters.
    if (f == "\\dbinom" || f == "\\binom" || f == "\\tbinom") {
        g.hasBarLine = false;
        g.leftDelim.emplace("(");
        g.rightDelim.emplace(")");
    } else if (f == "\\\\atopfrac") {
        g.hasBarLine = false;
    } else if (f == "\\\\bracefrac") {
        g.hasBarLine = false;
        g.leftDelim.emplace("\\{");
        g.rightDelim.emplace("\\}");
    } else if (f == "\\\\brackfrac") {
        g.hasBarLine = false;
        g.leftDelim.emplace("[");
        g.rightDelim.emplace("]");
    }
    std::optional<StyleStr> style;
    // The second letter of the name decides the style: \dfrac and \dbinom get display, \tfrac and
    // \tbinom get text. Internal names have a second backslash there, so they match neither test
    // and stay unstyled.
    if (f == "\\cfrac" || f.compare(0, 2, "\\d") == 0) style = StyleStr::display;
    else if (f.compare(0, 2, "\\t") == 0) style = StyleStr::text;
    return wrapStyle(ctx, makeNode(ctx, std::move(g)), style);
}

// Accepts an atom, bare or alone in a group. An empty result means no delimiter, which covers ".",
// an empty group and a group of several nodes.
std::optional<std::string> extractDelim(const ParseNode& node) {
    std::optional<std::string> text;
    if (const auto* a = node.getIf<nodes::Atom>()) text = a->text;
    else if (const auto* g = node.getIf<nodes::OrdGroup>(); g && g->body.size() == 1) {
        if (const auto* a2 = g->body[0].getIf<nodes::Atom>()) text = a2->text;
    }
    if (!text || text->empty() || *text == ".") return std::nullopt;
    return text;
}

// Reads an optionally signed decimal from a text symbol, such as "-3" as -3. Anything else gives
// an empty result rather than an error.
std::optional<long long> extractTextordNum(const ParseNode& node) {
    const auto* t = node.getIf<nodes::TextOrd>();
    if (!t || t->text.empty()) return std::nullopt;
    std::string_view s = t->text;
    size_t i = 0;
    bool neg = false;
    if (s[0] == '+' || s[0] == '-') {
        neg = s[0] == '-';
        ++i;
    }
    // Rejects a lone sign, and limits the number to 18 digits so that it fits in a long long
    // without overflow.
    if (i >= s.size() || s.size() - i > 18) return std::nullopt;
    long long v = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
        v = v * 10 + (s[i] - '0');
    }
    return neg ? -v : v;
}

// Takes the six \genfrac arguments in order: left delimiter, right delimiter, bar size, style,
// numerator, denominator.
ParseNode handleGenfracFull(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    nodes::Genfrac g;
    g.leftDelim = extractDelim(args[0]);
    g.rightDelim = extractDelim(args[1]);
    // A blank size means a bar of default thickness, while an explicit 0pt removes the bar, as in
    // \genfrac{(}{)}{0pt}{}{n}{k}.
    if (const auto* size = args[2].getIf<nodes::Size>(); size && !size->isBlank) {
        g.barSize = size->value;
        g.hasBarLine = size->value.number > 0;
    } else {
        g.hasBarLine = true;
    }
    const ParseNode* styleNode = &args[3];
    // The style usually comes inside a group, so its first node is read. An empty group stays as
    // it is, contains no number and leaves the style unset.
    if (const auto* og = args[3].getIf<nodes::OrdGroup>(); og && !og->body.empty()) styleNode = &og->body[0];
    std::optional<StyleStr> style;
    // The number is cast directly, so the StyleStr enumerators must keep the order that \genfrac's
    // 0 to 3 stand for. Values outside that range are ignored.
    if (auto n = extractTextordNum(*styleNode); n && *n >= 0 && *n <= 3) style = static_cast<StyleStr>(*n);
    g.continued = false;
    g.numer = args[4];
    g.denom = args[5];
    return wrapStyle(ctx, makeNode(ctx, std::move(g)), style);
}

ParseNode handleInfix(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    const std::string& f = ctx.funcName;
    // The last case serves \brack; a new infix command must be added before it, or it would be
    // built as a bracketed fraction.
    std::string with = f == "\\over"     ? "\\frac"
                       : f == "\\choose" ? "\\binom"
                       : f == "\\atop"   ? "\\\\atopfrac"
                       : f == "\\brace"  ? "\\\\bracefrac"
                                         : "\\\\brackfrac";
    return makeNode(ctx, nodes::Infix{std::move(with), std::nullopt});
}

// Keeps the bar size in the Infix node, from which handleAbovefrac reads it.
ParseNode handleAboveInfix(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    std::optional<Measurement> size;
    if (const auto* s = args[0].getIf<nodes::Size>()) size = s->value;
    return makeNode(ctx, nodes::Infix{"\\\\abovefrac", size});
}

// The middle argument is the Infix node itself, standing between numerator and denominator as
// \above did in the source.
ParseNode handleAbovefrac(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    nodes::Genfrac g;
    g.numer = args[0];
    g.denom = args[2];
    // The bar appears only for a size above zero; a missing size or 0pt gives none.
    g.hasBarLine = false;
    if (const auto* in = args[1].getIf<nodes::Infix>(); in && in->size) {
        g.barSize = in->size;
        g.hasBarLine = in->size->number > 0;
    }
    return makeNode(ctx, std::move(g));
}

} // namespace

void registerGenfrac(FunctionRegistry& r) {
    addSpec(r,
            {"\\cfrac", "\\dfrac", "\\frac", "\\tfrac", "\\dbinom", "\\binom", "\\tbinom", "\\\\atopfrac",
             "\\\\bracefrac", "\\\\brackfrac"},
            FunctionSpec{.nodeType = "genfrac", .numArgs = 2, .allowedInArgument = true, .handler = handleGenfrac});
    addSpec(r, {"\\genfrac"},
            FunctionSpec{.nodeType = "genfrac",
                         .numArgs = 6,
                         .argTypes = std::vector<ArgType>{ArgType::math, ArgType::math, ArgType::size, ArgType::text,
                                                          ArgType::math, ArgType::math},
                         .allowedInArgument = true,
                         .handler = handleGenfracFull});
    // The infix flag marks commands that stand between their operands, so numArgs does not count
    // the numerator and denominator.
    addSpec(r, {"\\over", "\\choose", "\\atop", "\\brace", "\\brack"},
            FunctionSpec{.nodeType = "infix", .numArgs = 0, .infix = true, .handler = handleInfix});
    addSpec(r, {"\\above"},
            FunctionSpec{.nodeType = "infix",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::size},
                         .infix = true,
                         .handler = handleAboveInfix});
    addSpec(r, {"\\\\abovefrac"},
            FunctionSpec{.nodeType = "genfrac",
                         .numArgs = 3,
                         .argTypes = std::vector<ArgType>{ArgType::math, ArgType::size, ArgType::math},
                         .handler = handleAbovefrac});
}

} // namespace vandrel
