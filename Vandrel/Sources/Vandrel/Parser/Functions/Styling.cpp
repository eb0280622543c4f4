/*
 * Registers the four math style commands, which take no arguments but parse the expression that
 * follows them and wrap it in a Styling node.
 */
#include "Vandrel/Parser/Functions/Common.h"
#include <array>

namespace vandrel {

namespace {

ParseNode handleStyling(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    NodeList body = ctx.parser.parseExpression(true, ctx.breakOnTokenText);
    const std::string& f = ctx.funcName;
    // The last branch catches whatever the first three do not match, which today is
    // \scriptscriptstyle. A further name registered for this handler would also become
    // scriptscript unless it gets its own branch.
    StyleStr style = f == "\\displaystyle"  ? StyleStr::display
                     : f == "\\textstyle"   ? StyleStr::text
                     : f == "\\scriptstyle" ? StyleStr::script
                                            : StyleStr::scriptscript;
    return makeNode(ctx, nodes::Styling{style, std::move(body)});
}

} // namespace

void registerStyling(FunctionRegistry& r) {
    addSpec(r, {"\\displaystyle", "\\textstyle", "\\scriptstyle", "\\scriptscriptstyle"},
            FunctionSpec{.nodeType = "styling",
                         .numArgs = 0,
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleStyling});
}

} // namespace vandrel
