#include "Vandrel/Parser/Functions/Common.h"
#include <array>

namespace vandrel {

namespace {

ParseNode handleHorizBrace(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::HorizBrace{ctx.funcName, ctx.funcName.compare(0, 5, "\\over") == 0, args[0]});
}

} // namespace

void registerHorizBrace(FunctionRegistry& r) {
    addSpec(r, {"\\overbrace", "\\underbrace", "\\overbracket", "\\underbracket"},
            FunctionSpec{.nodeType = "horizBrace", .numArgs = 1, .handler = handleHorizBrace});
}

} // namespace vandrel
