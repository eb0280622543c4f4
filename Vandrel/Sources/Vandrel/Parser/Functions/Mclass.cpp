#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleMclass(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    NodeList body = ParseNode::ordArgument(args[0]);
    const bool isCharacterBox = body.size() == 1 && body[0].isSymbolNode();
    std::string mclass(1, 'm');
    mclass.append(ctx.funcName, 5);
    return makeNode(ctx, nodes::MClass{std::move(mclass), std::move(body), isCharacterBox});
}

ParseNode handleStackrel(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const ParseNode& shifted = args[0];
    const ParseNode& base = args[1];
    const bool stackrel = ctx.funcName == "\\stackrel";
    const std::string mclass = stackrel ? "mrel" : binrelClass(base);
    nodes::Op op;
    op.limits = true;
    op.alwaysHandleSupSub = true;
    op.suppressBaseShift = !stackrel;
    op.body = ParseNode::ordArgument(base);
    ParseNode opNode = makeNode(ctx, std::move(op));
    nodes::SupSub ss;
    ss.base = std::move(opNode);
    if (ctx.funcName == "\\underset") ss.sub = shifted;
    else ss.sup = shifted;
    return makeNode(ctx, nodes::MClass{mclass, {makeNode(ctx, std::move(ss))}, false});
}

ParseNode handleBinrel(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::MClass{binrelClass(args[0]), ParseNode::ordArgument(args[1]), false});
}

} // namespace

std::string binrelClass(const ParseNode& arg) {
    const ParseNode* node = &arg;
    if (const auto* g = arg.getIf<nodes::OrdGroup>()) {
        if (g->body.empty()) return "mord";
        node = &g->body[0];
    }
    if (const auto* a = node->getIf<nodes::Atom>()) {
        if (a->family == AtomFamily::bin) return "mbin";
        if (a->family == AtomFamily::rel) return "mrel";
    }
    return "mord";
}

void registerMclass(FunctionRegistry& r) {
    addSpec(r, {"\\mathord", "\\mathbin", "\\mathrel", "\\mathopen", "\\mathclose", "\\mathpunct", "\\mathinner"},
            FunctionSpec{.nodeType = "mclass", .numArgs = 1, .primitive = true, .handler = handleMclass});
    addSpec(r, {"\\stackrel", "\\overset", "\\underset"},
            FunctionSpec{.nodeType = "mclass", .numArgs = 2, .handler = handleStackrel});
    addSpec(r, {"\\@binrel"}, FunctionSpec{.nodeType = "mclass", .numArgs = 2, .handler = handleBinrel});
}

} // namespace vandrel
