#include "Vandrel/Parser/Functions/Common.h"
#include <array>

namespace vandrel {

namespace {

ParseNode handleOverline(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Overline{args[0]});
}

ParseNode handleUnderline(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Underline{args[0]});
}

} // namespace

void registerOverline(FunctionRegistry& r) {
    addSpec(r, {"\\overline"}, FunctionSpec{.nodeType = "overline", .numArgs = 1, .handler = handleOverline});
    addSpec(r, {"\\underline"},
            FunctionSpec{.nodeType = "underline", .numArgs = 1, .allowedInText = true, .handler = handleUnderline});
}

} // namespace vandrel
