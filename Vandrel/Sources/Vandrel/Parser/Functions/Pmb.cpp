#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handlePmb(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Pmb{binrelClass(args[0]), ParseNode::ordArgument(args[0])});
}

} // namespace

void registerPmb(FunctionRegistry& r) {
    addSpec(r, {"\\pmb"}, FunctionSpec{.nodeType = "pmb", .numArgs = 1, .allowedInText = true, .handler = handlePmb});
}

} // namespace vandrel
