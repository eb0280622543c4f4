/*
 * Registers \vcenter and wraps its single argument, unchanged, in a VCenter node; the spec leaves
 * allowedInText at its default, unlike most of the box commands.
 */
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleVCenter(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::VCenter{args[0]});
}

} // namespace

void registerVCenter(FunctionRegistry& r) {
    addSpec(r, {"\\vcenter"},
            FunctionSpec{.nodeType = "vcenter",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::original},
                         .handler = handleVCenter});
}

} // namespace vandrel
