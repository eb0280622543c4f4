/*
 * Builds the nodes for coloured text and coloured boxes. The parser hands each handler arguments
 * already converted by the argTypes of its spec, and colorOf unpacks the colour tokens among them.
 * \textcolor and \color also fold an optional colour model into the colour string, so the node
 * carries a single string. \textcolor colours its argument, while \color parses and colours what
 * follows it.
 */
#include "Vandrel/Parser/Functions/Common.h"
#include "Vandrel/Types/UnicodeSpace.h"

namespace vandrel {

namespace {

// Prefixes the colour with its model in brackets: model " rgb " and colour "1,0,0" give
// "[rgb]1,0,0". A missing or blank model leaves the colour unchanged.
std::string encodeColor(const OptArgs& opt, const std::string& color) {
    if (!opt.empty() && opt[0]) {
        if (const auto* raw = opt[0]->getIf<nodes::Raw>()) {
            const std::string_view m = trimUnicodeSpace(raw->string);
            if (!m.empty()) {
                std::string out(1, '[');
                out.append(m).append(1, ']').append(color);
                return out;
            }
        }
    }
    return color;
}

// The reference points into the node, so it must not outlive the argument list it came from.
const std::string& colorOf(const ParseNode& node) {
    const auto* c = node.getIf<nodes::ColorToken>();
    if (!c) throw ParseError("Expected color token");
    return c->color;
}

ParseNode handleTextcolor(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    const std::string color = encodeColor(opt, colorOf(args[0]));
    return makeNode(ctx, nodes::Color{color, ParseNode::ordArgument(args[1])});
}

ParseNode handleColor(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    const std::string color = encodeColor(opt, colorOf(args[0]));
    // \color is a switch without a body argument: it takes the rest of the enclosing expression,
    // stopping at the token that would end that expression.
    NodeList body = ctx.parser.parseExpression(true, ctx.breakOnTokenText);
    return makeNode(ctx, nodes::Color{color, std::move(body)});
}

ParseNode handleColorbox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string& bg = colorOf(args[0]);
    return makeNode(ctx, nodes::Enclose{"\\colorbox", bg, std::nullopt, args[1]});
}

ParseNode handleFcolorbox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string& border = colorOf(args[0]);
    const std::string& bg = colorOf(args[1]);
    // The source order is border then background, but Enclose takes the background first.
    return makeNode(ctx, nodes::Enclose{"\\fcolorbox", bg, border, args[2]});
}

} // namespace

void registerColor(FunctionRegistry& r) {
    addSpec(r, {"\\textcolor"},
            FunctionSpec{.nodeType = "color",
                         .numArgs = 2,
                         .numOptionalArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::raw, ArgType::color, ArgType::original},
                         .allowedInText = true,
                         .handler = handleTextcolor});
    addSpec(r, {"\\color"},
            FunctionSpec{.nodeType = "color",
                         .numArgs = 1,
                         .numOptionalArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::raw, ArgType::color},
                         .allowedInText = true,
                         .handler = handleColor});
    addSpec(r, {"\\colorbox"},
            FunctionSpec{.nodeType = "enclose",
                         .numArgs = 2,
                         .argTypes = std::vector<ArgType>{ArgType::color, ArgType::text},
                         .allowedInText = true,
                         .handler = handleColorbox});
    addSpec(r, {"\\fcolorbox"},
            FunctionSpec{.nodeType = "enclose",
                         .numArgs = 3,
                         .argTypes = std::vector<ArgType>{ArgType::color, ArgType::color, ArgType::text},
                         .allowedInText = true,
                         .handler = handleFcolorbox});
}

} // namespace vandrel
