/*
 * Registers the text commands and wraps their argument in a Text node. The command name is stored
 * beside the content, since one handler serves \text, \textbf, \textit and the others, and the
 * name is what distinguishes their nodes.
 */
#include "Vandrel/Parser/Functions/Common.h"
#include <array>

namespace vandrel {

namespace {

ParseNode handleText(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Text{ParseNode::ordArgument(args[0]), ctx.funcName});
}

} // namespace

void registerText(FunctionRegistry& r) {
    addSpec(r,
            {"\\text", "\\textrm", "\\textsf", "\\texttt", "\\textnormal", "\\textbf", "\\textit", "\\textmd",
             "\\textup", "\\textsl", "\\textsc"},
            FunctionSpec{.nodeType = "text",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::text},
                         .allowedInArgument = true,
                         .allowedInText = true,
                         .handler = handleText});
}

} // namespace vandrel
