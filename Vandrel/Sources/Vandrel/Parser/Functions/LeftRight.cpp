#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

std::string getDelimText(const ParseNode& node) {
    auto text = node.symbolText();
    if (!text) throw ParseError("Invalid delimiter type '" + std::string(node.typeName()) + "'");
    return *text;
}

ParseNode handleLeft(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string left = getDelimText(args[0]);
    Parser& p = ctx.parser;
    ++p.leftrightDepth;
    NodeList body = p.parseExpression(false, std::nullopt);
    --p.leftrightDepth;
    p.expect("\\right", false);
    auto right = p.parseFunction(std::nullopt, std::nullopt);
    const auto* rr = right ? right->getIf<nodes::LeftRightRight>() : nullptr;
    if (!rr) throw ParseError("Expected \\right after \\left");
    return makeNode(ctx, nodes::LeftRight{std::move(body), left, rr->delim, rr->color});
}

ParseNode handleRight(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::LeftRightRight{getDelimText(args[0]), std::nullopt});
}

ParseNode handleMiddle(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    std::string delim = getDelimText(args[0]);
    if (ctx.parser.leftrightDepth <= 0) throw ParseError("\\middle must be within \\left and \\right");
    return makeNode(ctx, nodes::Middle{std::move(delim)});
}

} // namespace

void registerLeftRight(FunctionRegistry& r) {
    addSpec(r, {"\\left"},
            FunctionSpec{.nodeType = "leftright", .numArgs = 1, .primitive = true, .handler = handleLeft});
    addSpec(r, {"\\right"},
            FunctionSpec{.nodeType = "leftright-right", .numArgs = 1, .primitive = true, .handler = handleRight});
    addSpec(r, {"\\middle"},
            FunctionSpec{.nodeType = "middle", .numArgs = 1, .primitive = true, .handler = handleMiddle});
}

} // namespace vandrel
