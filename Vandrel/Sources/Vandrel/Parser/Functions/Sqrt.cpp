/*
 * Registers \sqrt and builds its node from the mandatory radicand and an optional index, which
 * stays empty when no optional argument was given.
 */
#include "Vandrel/Parser/Functions/Common.h"
#include <array>

namespace vandrel {

namespace {

ParseNode handleSqrt(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    std::optional<ParseNode> index;
    if (!opt.empty() && opt[0]) index = *opt[0];
    return makeNode(ctx, nodes::Sqrt{args[0], std::move(index)});
}

} // namespace

void registerSqrt(FunctionRegistry& r) {
    addSpec(r, {"\\sqrt"}, FunctionSpec{.nodeType = "sqrt", .numArgs = 1, .numOptionalArgs = 1, .handler = handleSqrt});
}

} // namespace vandrel
