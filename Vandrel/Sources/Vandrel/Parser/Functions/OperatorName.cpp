#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleOperatorName(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    nodes::OperatorName op;
    op.body = ParseNode::ordArgument(args[0]);
    op.alwaysHandleSupSub = ctx.funcName == "\\operatornamewithlimits";
    return makeNode(ctx, std::move(op));
}

} // namespace

void registerOperatorName(FunctionRegistry& r) {
    addSpec(r, {"\\operatorname@", "\\operatornamewithlimits"},
            FunctionSpec{.nodeType = "operatorname", .numArgs = 1, .handler = handleOperatorName});
}

} // namespace vandrel
