#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleMathSwitch(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    Parser& p = ctx.parser;
    const Mode outer = p.mode;
    p.switchMode(Mode::math);
    const std::string closing = ctx.funcName == "\\(" ? "\\)" : "$";
    NodeList body = p.parseExpression(false, closing);
    p.expect(closing, true);
    p.switchMode(outer);
    return ParseNode::make(nodes::Styling{StyleStr::text, std::move(body)}, outer);
}

ParseNode handleMathClose(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    throw ParseError("Mismatched " + ctx.funcName);
}

} // namespace

void registerMath(FunctionRegistry& r) {
    addSpec(r, {"\\(", "$"},
            FunctionSpec{.nodeType = "styling",
                         .numArgs = 0,
                         .allowedInText = true,
                         .allowedInMath = false,
                         .handler = handleMathSwitch});
    addSpec(r, {"\\)", "\\]"},
            FunctionSpec{.nodeType = "text",
                         .numArgs = 0,
                         .allowedInText = true,
                         .allowedInMath = false,
                         .handler = handleMathClose});
}

} // namespace vandrel
