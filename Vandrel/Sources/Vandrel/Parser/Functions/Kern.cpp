#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleKern(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    if (const auto* s = args[0].getIf<nodes::Size>()) return makeNode(ctx, nodes::Kern{s->value});
    return makeNode(ctx, nodes::Kern{Measurement{0, "em"}});
}

} // namespace

void registerKern(FunctionRegistry& r) {
    addSpec(r, {"\\kern", "\\mkern", "\\hskip", "\\mskip"},
            FunctionSpec{.nodeType = "kern",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::size},
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleKern});
}

} // namespace vandrel
