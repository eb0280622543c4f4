#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleRelax(FunctionContext& ctx, const NodeList&, const OptArgs&) { return internalNode(ctx); }

} // namespace

void registerRelax(FunctionRegistry& r) {
    addSpec(r, {"\\relax"},
            FunctionSpec{.nodeType = "internal",
                         .numArgs = 0,
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleRelax});
}

} // namespace vandrel
