#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleLap(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Lap{ctx.funcName.substr(5), args[0]});
}

} // namespace

void registerLap(FunctionRegistry& r) {
    addSpec(r, {"\\mathllap", "\\mathrlap", "\\mathclap"},
            FunctionSpec{.nodeType = "lap", .numArgs = 1, .allowedInText = true, .handler = handleLap});
}

} // namespace vandrel
