/*
 * Registers the named spaces, \hspace and \hfill, and builds their nodes. The named spaces and
 * \hfill take no argument and keep just their command name, while \hspace reads one size argument
 * and becomes a kern.
 */
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleSpacing(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    return makeNode(ctx, nodes::Spacing{ctx.funcName});
}

// The spec guarantees the one argument read here. If it is not a Size node, the result is a kern
// of 0em instead of an error, so parsing goes on.
ParseNode handleHspace(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    if (const auto* s = args[0].getIf<nodes::Size>()) return makeNode(ctx, nodes::Kern{s->value});
    return makeNode(ctx, nodes::Kern{Measurement{0, "em"}});
}

} // namespace

void registerSpacing(FunctionRegistry& r) {
    addSpec(r,
            {"\\quad", "\\qquad", "\\enspace", "\\thinspace", "\\medspace", "\\thickspace", "\\negthinspace",
             "\\negmedspace", "\\negthickspace", "\\nobreakspace"},
            FunctionSpec{.nodeType = "spacing",
                         .numArgs = 0,
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleSpacing});
    addSpec(r, {"\\hspace"},
            FunctionSpec{.nodeType = "kern",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::size},
                         .allowedInText = true,
                         .handler = handleHspace});
    addSpec(r, {"\\hfill"},
            FunctionSpec{.nodeType = "spacing", .numArgs = 0, .allowedInText = true, .handler = handleSpacing});
}

} // namespace vandrel
