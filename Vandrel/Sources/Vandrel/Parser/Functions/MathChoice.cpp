#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleMathChoice(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::MathChoice{ParseNode::ordArgument(args[0]), ParseNode::ordArgument(args[1]),
                                           ParseNode::ordArgument(args[2]), ParseNode::ordArgument(args[3])});
}

} // namespace

void registerMathChoice(FunctionRegistry& r) {
    addSpec(r, {"\\mathchoice"},
            FunctionSpec{.nodeType = "mathchoice", .numArgs = 4, .primitive = true, .handler = handleMathChoice});
}

} // namespace vandrel
