#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleHtmlMathML(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::HtmlMathML{ParseNode::ordArgument(args[0]), ParseNode::ordArgument(args[1])});
}

ParseNode handleHtmlStyle(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const auto* raw = args[0].getIf<nodes::Raw>();
    if (!raw) throw ParseError("Expected raw style for \\htmlStyle");
    return makeNode(ctx, nodes::Html{{{"style", raw->string}}, ParseNode::ordArgument(args[1])});
}

} // namespace

void registerHtmlMathML(FunctionRegistry& r) {
    addSpec(r, {"\\html@mathml"},
            FunctionSpec{.nodeType = "htmlmathml", .numArgs = 2, .allowedInText = true, .handler = handleHtmlMathML});
    addSpec(r, {"\\htmlStyle"},
            FunctionSpec{.nodeType = "html",
                         .numArgs = 2,
                         .argTypes = std::vector<ArgType>{ArgType::raw, ArgType::original},
                         .allowedInText = true,
                         .handler = handleHtmlStyle});
}

} // namespace vandrel
