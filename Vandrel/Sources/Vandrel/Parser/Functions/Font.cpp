/*
 * Maps font commands to Font nodes whose name has no backslash. Commands such as \mathbf style one
 * argument, while the old switches such as \bf parse and style the rest of the current expression.
 * \emph makes a text node instead, and \boldsymbol wraps its font node in an atom class.
 */
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleFont(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const ParseNode body = ParseNode::normalizeArgument(args[0]);
    std::string name = ctx.funcName;
    // Aliases are replaced first, so \Bbb and \mathbb both give the font name "mathbb".
    if (name == "\\Bbb") name = "\\mathbb";
    else if (name == "\\bold") name = "\\mathbf";
    else if (name == "\\frak") name = "\\mathfrak";
    return makeNode(ctx, nodes::Font{name.substr(1), body});
}

ParseNode handleBoldsymbol(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    ParseNode font = makeNode(ctx, nodes::Font{"boldsymbol", args[0]});
    // The wrapper makes the result an ordinary atom whatever the argument holds.
    return makeNode(ctx, nodes::MClass{"mord", {std::move(font)}, false});
}

ParseNode handleEmph(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Text{ParseNode::ordArgument(args[0]), std::string("\\emph")});
}

// The font name is built from the command: \rm gives "math" plus "rm". A new switch therefore
// needs a matching math font name.
ParseNode handleOldFont(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    const std::string font = "math" + ctx.funcName.substr(1);
    NodeList body = ctx.parser.parseExpression(true, ctx.breakOnTokenText);
    // Font takes a single node, so the parsed list is gathered into one group first.
    ParseNode group = makeNode(ctx, nodes::OrdGroup{std::move(body), std::nullopt});
    return makeNode(ctx, nodes::Font{font, std::move(group)});
}

} // namespace

void registerFont(FunctionRegistry& r) {
    addSpec(r,
            {"\\mathrm", "\\mathit", "\\mathbf", "\\mathnormal", "\\mathsfit", "\\mathbb", "\\mathcal", "\\mathfrak",
             "\\mathscr", "\\mathsf", "\\mathtt", "\\Bbb", "\\bold", "\\frak"},
            FunctionSpec{.nodeType = "font", .numArgs = 1, .allowedInArgument = true, .handler = handleFont});
    addSpec(r, {"\\boldsymbol", "\\bm"}, FunctionSpec{.nodeType = "mclass", .numArgs = 1, .handler = handleBoldsymbol});
    addSpec(r, {"\\emph"},
            FunctionSpec{.nodeType = "text",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::text},
                         .allowedInText = true,
                         .handler = handleEmph});
    addSpec(r, {"\\rm", "\\sf", "\\tt", "\\bf", "\\it", "\\cal"},
            FunctionSpec{.nodeType = "font", .numArgs = 0, .allowedInText = true, .handler = handleOldFont});
}

} // namespace vandrel
