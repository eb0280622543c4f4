#include "Vandrel/Parser/Functions/Common.h"
#include <algorithm>
#include <array>

namespace vandrel {

namespace {

ParseNode handleHBox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::HBox{ParseNode::ordArgument(args[0])});
}

} // namespace

void registerHBox(FunctionRegistry& r) {
    addSpec(r, {"\\hbox"},
            FunctionSpec{.nodeType = "hbox",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::text},
                         .allowedInText = true,
                         .primitive = true,
                         .handler = handleHBox});
}

} // namespace vandrel
