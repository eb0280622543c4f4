/*
 * Builds nodes for style and size switches, text commands, lines and braces above or below a
 * formula, and roots. Style and size commands have no arguments: their handlers call back into the
 * parser for the expression that follows and take it as the body. The other handlers wrap
 * arguments that were read beforehand according to their spec. The register functions connect
 * names to handlers, and several names can share one handler that tells them apart by
 * ctx.funcName.
 */
#include "Vandrel/Parser/Functions/Common.h"

#include <array>

namespace vandrel {

namespace {

// The order is significant: handleSizing derives the size number from the position, so inserting
// or moving a name renumbers the ones after it.
constexpr std::array<const char*, 11> kSizes{"\\tiny",  "\\sixptsize", "\\scriptsize", "\\footnotesize",
                                             "\\small", "\\normalsize", "\\large",     "\\Large",
                                             "\\LARGE", "\\huge",       "\\Huge"};

ParseNode handleStyling(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    NodeList body = ctx.parser.parseExpression(true, ctx.breakOnTokenText);
    const std::string& f = ctx.funcName;
    StyleStr style = f == "\\displaystyle"  ? StyleStr::display
                     : f == "\\textstyle"   ? StyleStr::text
                     : f == "\\scriptstyle" ? StyleStr::script
                                            : StyleStr::scriptscript;
    return makeNode(ctx, nodes::Styling{style, std::move(body)});
}

ParseNode handleSizing(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    NodeList body = ctx.parser.parseExpression(false, ctx.breakOnTokenText);
    // Sizes count from 1: \tiny is at index 0 and gives 1, \normalsize at index 5 gives 6, \Huge
    // at index 10 gives 11. The initial 6 therefore equals \normalsize and remains if no name
    // matches.
    uint8_t size = 6;
    for (size_t i = 0; i < kSizes.size(); ++i)
        if (ctx.funcName == kSizes[i]) size = static_cast<uint8_t>(i + 1);
    return makeNode(ctx, nodes::Sizing{size, std::move(body)});
}

ParseNode handleText(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Text{ParseNode::ordArgument(args[0]), ctx.funcName});
}

ParseNode handleOverline(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Overline{args[0]});
}

ParseNode handleUnderline(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Underline{args[0]});
}

ParseNode handleHorizBrace(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::HorizBrace{ctx.funcName, ctx.funcName.compare(0, 5, "\\over") == 0, args[0]});
}

ParseNode handleSqrt(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    std::optional<ParseNode> index;
    // Two cases leave the index empty: no optional slot in the list, or a slot without a value.
    if (!opt.empty() && opt[0]) index = *opt[0];
    return makeNode(ctx, nodes::Sqrt{args[0], std::move(index)});
}

} // namespace

void registerSqrt(FunctionRegistry& r) {
    addSpec(r, {"\\sqrt"}, FunctionSpec{.nodeType = "sqrt", .numArgs = 1, .numOptionalArgs = 1, .handler = handleSqrt});
}

void registerSizing(FunctionRegistry& r) {
    const FunctionSpec spec{.nodeType = "sizing", .numArgs = 0, .allowedInText = true, .handler = handleSizing};
    // Registers from the same array that handleSizing searches, so a registered size command
    // always has a position there.
    for (const char* name : kSizes) r[name] = spec;
}

void registerStyling(FunctionRegistry& r) {
    addSpec(r, {"\\displaystyle", "\\textstyle", "\\scriptstyle", "\\scriptscriptstyle"},
            FunctionSpec{.nodeType = "styling",
                         .numArgs = 0,
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleStyling});
}

void registerOverline(FunctionRegistry& r) {
    addSpec(r, {"\\overline"}, FunctionSpec{.nodeType = "overline", .numArgs = 1, .handler = handleOverline});
    addSpec(r, {"\\underline"},
            FunctionSpec{.nodeType = "underline", .numArgs = 1, .allowedInText = true, .handler = handleUnderline});
}

void registerText(FunctionRegistry& r) {
    addSpec(r,
            {"\\text", "\\textrm", "\\textsf", "\\texttt", "\\textnormal", "\\textbf", "\\textit", "\\textmd",
             "\\textup", "\\textsl", "\\textsc"},
            FunctionSpec{.nodeType = "text",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::text},
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleText});
}

void registerHorizBrace(FunctionRegistry& r) {
    addSpec(r, {"\\overbrace", "\\underbrace", "\\overbracket", "\\underbracket"},
            FunctionSpec{.nodeType = "horizBrace", .numArgs = 1, .handler = handleHorizBrace});
}

} // namespace vandrel
