/*
 * Registers the extensible arrow commands under one handler, which builds an XArrow node from the
 * command name, the required argument and an optional second label.
 */
#include "Vandrel/Parser/Functions/Common.h"
#include <algorithm>
#include <array>

namespace vandrel {

namespace {

ParseNode handleArrow(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    std::optional<ParseNode> below;
    // opt may be empty or hold an unset entry; both leave below unset, and the empty test has to
    // come before opt[0] is read.
    if (!opt.empty() && opt[0]) below = *opt[0];
    return makeNode(ctx, nodes::XArrow{ctx.funcName, args[0], std::move(below)});
}

} // namespace

void registerArrow(FunctionRegistry& r) {
    addSpec(r,
            {"\\xleftarrow", "\\xrightarrow", "\\xLeftarrow", "\\xRightarrow", "\\xleftrightarrow",
             "\\xLeftrightarrow", "\\xhookleftarrow", "\\xhookrightarrow", "\\xmapsto", "\\xrightharpoondown",
             "\\xrightharpoonup", "\\xleftharpoondown", "\\xleftharpoonup", "\\xrightleftharpoons",
             "\\xleftrightharpoons", "\\xlongequal", "\\xtwoheadrightarrow", "\\xtwoheadleftarrow", "\\xtofrom",
             "\\xrightleftarrows", "\\xrightequilibrium", "\\xleftequilibrium"},
            FunctionSpec{.nodeType = "xArrow", .numArgs = 1, .numOptionalArgs = 1, .handler = handleArrow});
}

} // namespace vandrel
