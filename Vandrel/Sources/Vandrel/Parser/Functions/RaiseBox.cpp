#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleRaiseBox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const auto* s = args[0].getIf<nodes::Size>();
    if (!s) throw ParseError("Expected size for \\raisebox");
    return makeNode(ctx, nodes::RaiseBox{s->value, args[1]});
}

} // namespace

void registerRaiseBox(FunctionRegistry& r) {
    addSpec(r, {"\\raisebox"},
            FunctionSpec{.nodeType = "raisebox",
                         .numArgs = 2,
                         .argTypes = std::vector<ArgType>{ArgType::size, ArgType::hbox},
                         .allowedInText = true,
                         .handler = handleRaiseBox});
}

} // namespace vandrel
