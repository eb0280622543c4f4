/*
 * Registers \tag and builds its node, reading the argument by hand because a star may stand
 * between the command and its group. The plain form puts parentheses around the content and the
 * starred form keeps it as it is.
 */
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

ParseNode handleTag(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    Parser& p = ctx.parser;
    p.consumeSpaces();
    bool star = false;
    if (p.fetch().text == "*") {
        p.consume();
        star = true;
        p.consumeSpaces(); // "\tag* {A}" reads like "\tag*{A}"
    }
    auto group = p.parseGroup("\\tag", std::nullopt);
    if (!group) throw ParseError("\\tag requires an argument");
    NodeList content = ParseNode::ordArgument(*group);
    NodeList tag;
    if (star) {
        tag = std::move(content);
    } else {
        // \tag{A} becomes the three nodes "(", "A" and ")", whereas \tag*{A} holds just "A".
        tag.push_back(ParseNode::make(nodes::MathOrd{"("}, Mode::math));
        for (auto& n : content) tag.push_back(std::move(n));
        tag.push_back(ParseNode::make(nodes::MathOrd{")"}, Mode::math));
    }
    return makeNode(ctx, nodes::Tag{{}, std::move(tag)});
}

} // namespace

void registerTag(FunctionRegistry& r) {
    // numArgs is 0 because handleTag reads the group itself. With primitive set,
    // MacroExpander::isExpandable answers false for \tag unless a macro has that name.
    addSpec(r, {"\\tag"},
            FunctionSpec{.nodeType = "tag", .numArgs = 0, .allowedInArgument = true, .primitive = true,
                         .handler = handleTag});
}

} // namespace vandrel
