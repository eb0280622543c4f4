/*
 * Registers accent commands in three groups, each bound to its own handler. Handlers store
 * ctx.funcName in the node, and for math accents the name also settles the stretch and shift
 * flags.
 */
#include "Vandrel/Parser/Functions/Common.h"
#include <algorithm>
#include <array>

namespace vandrel {

namespace {

// Names are matched with their backslash, and the result later decides both flags of a math
// accent.
bool isNonStretchy(std::string_view name) {
    static constexpr std::array<std::string_view, 11> set{"\\acute", "\\grave", "\\ddot", "\\tilde",
                                                          "\\bar",   "\\breve", "\\check", "\\hat",
                                                          "\\vec",   "\\dot",   "\\mathring"};
    return std::find(set.begin(), set.end(), name) != set.end();
}

ParseNode handleAccent(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const ParseNode base = ParseNode::normalizeArgument(args[0]);
    const bool nonStretchy = isNonStretchy(ctx.funcName);
    // \hat gives stretchy false and shifty true, \widehat gives true for both, and \overrightarrow
    // gives true and false.
    const bool shifty = nonStretchy || ctx.funcName == "\\widehat" || ctx.funcName == "\\widetilde" ||
                        ctx.funcName == "\\widecheck";
    return makeNode(ctx, nodes::Accent{ctx.funcName, !nonStretchy, shifty, base});
}

// These accents are registered for math as well, as allowedInMath defaults to true, so the node's
// mode is set to text explicitly.
ParseNode handleTextAccent(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return ParseNode::make(nodes::Accent{ctx.funcName, false, true, args[0]}, Mode::text);
}

ParseNode handleAccentUnder(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::AccentUnder{ctx.funcName, true, false, args[0]});
}

} // namespace

void registerAccent(FunctionRegistry& r) {
    // A name added here that must not stretch also has to be listed in isNonStretchy, or
    // handleAccent will mark it stretchy.
    addSpec(r,
            {"\\acute", "\\grave", "\\ddot", "\\tilde", "\\bar", "\\breve", "\\check", "\\hat", "\\vec", "\\dot",
             "\\mathring", "\\widecheck", "\\widehat", "\\widetilde", "\\overrightarrow", "\\overleftarrow",
             "\\Overrightarrow", "\\overleftrightarrow", "\\overgroup", "\\overlinesegment", "\\overleftharpoon",
             "\\overrightharpoon"},
            FunctionSpec{.nodeType = "accent", .numArgs = 1, .handler = handleAccent});
    addSpec(r,
            {"\\'", "\\`", "\\^", "\\~", "\\=", "\\u", "\\.", "\\\"", "\\c", "\\r", "\\H", "\\v", "\\textcircled"},
            FunctionSpec{.nodeType = "accent",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::primitive},
                         .allowedInText = true,
                         .handler = handleTextAccent});
    addSpec(r,
            {"\\underleftarrow", "\\underrightarrow", "\\underleftrightarrow", "\\undergroup", "\\underlinesegment",
             "\\utilde"},
            FunctionSpec{.nodeType = "accentUnder", .numArgs = 1, .handler = handleAccentUnder});
}

} // namespace vandrel
