#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleRule(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    std::optional<Measurement> shift;
    if (!opt.empty() && opt[0])
        if (const auto* s = opt[0]->getIf<nodes::Size>()) shift = s->value;
    const auto* w = args[0].getIf<nodes::Size>();
    if (!w) throw ParseError("Expected size for \\rule width");
    const auto* h = args[1].getIf<nodes::Size>();
    if (!h) throw ParseError("Expected size for \\rule height");
    return makeNode(ctx, nodes::Rule{shift, w->value, h->value});
}

} // namespace

void registerRule(FunctionRegistry& r) {
    addSpec(r, {"\\rule"},
            FunctionSpec{.nodeType = "rule",
                         .numArgs = 2,
                         .numOptionalArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::size, ArgType::size, ArgType::size},
                         .allowedInText = true,
                         .handler = handleRule});
}

} // namespace vandrel
