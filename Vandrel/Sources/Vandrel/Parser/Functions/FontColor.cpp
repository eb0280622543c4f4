/*
 * Holds the handlers and registration for both font and colour commands. Two patterns run through
 * them: commands with a body argument wrap that argument, whereas switches such as \bf and \color
 * take the rest of the enclosing expression from the parser. Font names are derived from the
 * command name, and colours come from tokens the parser has already read. The resulting nodes are
 * Font, MClass, Text, Color or Enclose.
 */
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

// Resolves the three short aliases and drops the backslash: \frak becomes \mathfrak and is stored
// as "mathfrak". The argument is normalized before it goes into the node.
ParseNode handleFont(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const ParseNode body = ParseNode::normalizeArgument(args[0]);
    std::string name = ctx.funcName;
    if (name == "\\Bbb") name = "\\mathbb";
    else if (name == "\\bold") name = "\\mathbf";
    else if (name == "\\frak") name = "\\mathfrak";
    return makeNode(ctx, nodes::Font{name.substr(1), body});
}

// Nests the font node inside an mord class, so a bold operator is treated as an ordinary symbol.
ParseNode handleBoldsymbol(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    ParseNode font = makeNode(ctx, nodes::Font{"boldsymbol", args[0]});
    return makeNode(ctx, nodes::MClass{"mord", {std::move(font)}, false});
}

// Keeps the command name in the text node, so that emphasis can be told from other text commands.
ParseNode handleEmph(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Text{ParseNode::ordArgument(args[0]), std::string("\\emph")});
}

// Handles the argumentless switches: in {a \bf b c}, the handler parses b c and stops at the
// closing brace, leaving a unstyled. The font stored is "mathbf".
ParseNode handleOldFont(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    const std::string font = "math" + ctx.funcName.substr(1);
    NodeList body = ctx.parser.parseExpression(true, ctx.breakOnTokenText);
    ParseNode group = makeNode(ctx, nodes::OrdGroup{std::move(body), std::nullopt});
    return makeNode(ctx, nodes::Font{font, std::move(group)});
}

// Joins an optional colour model and the colour into one string: "HTML" with "ff0000" gives
// "[HTML]ff0000". Without a model the colour is returned as it is.
std::string encodeColor(const OptArgs& opt, const std::string& color) {
    if (!opt.empty() && opt[0]) {
        if (const auto* raw = opt[0]->getIf<nodes::Raw>()) {
            std::string_view m = raw->string;
            // Trims the six ASCII whitespace characters by narrowing a view, so the raw node's
            // string is left untouched. A model of spaces alone ends up empty and is ignored.
            auto isWs = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
            while (!m.empty() && isWs(m.front())) m.remove_prefix(1);
            while (!m.empty() && isWs(m.back())) m.remove_suffix(1);
            if (!m.empty()) {
                std::string out(1, '[');
                out.append(m).append(1, ']').append(color);
                return out;
            }
        }
    }
    return color;
}

// Throws if the parser did not deliver a colour token. The result refers to the node's own string
// and is valid as long as that node.
const std::string& colorOf(const ParseNode& node) {
    const auto* c = node.getIf<nodes::ColorToken>();
    if (!c) throw ParseError("Expected color token");
    return c->color;
}

ParseNode handleTextcolor(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    const std::string color = encodeColor(opt, colorOf(args[0]));
    // ordArgument turns the argument into the node list that Color stores as its body.
    return makeNode(ctx, nodes::Color{color, ParseNode::ordArgument(args[1])});
}

// The colour is settled before the parse, which then consumes input up to the token ending the
// enclosing expression.
ParseNode handleColor(FunctionContext& ctx, const NodeList& args, const OptArgs& opt) {
    const std::string color = encodeColor(opt, colorOf(args[0]));
    NodeList body = ctx.parser.parseExpression(true, ctx.breakOnTokenText);
    return makeNode(ctx, nodes::Color{color, std::move(body)});
}

ParseNode handleColorbox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string& bg = colorOf(args[0]);
    // The empty third field means no border colour is given.
    return makeNode(ctx, nodes::Enclose{"\\colorbox", bg, std::nullopt, args[1]});
}

// Arguments arrive as border, background, content and are stored as background, border, content;
// swapping the two colours here would exchange frame and fill.
ParseNode handleFcolorbox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string& border = colorOf(args[0]);
    const std::string& bg = colorOf(args[1]);
    return makeNode(ctx, nodes::Enclose{"\\fcolorbox", bg, border, args[2]});
}

} // namespace

void registerFont(FunctionRegistry& r) {
    addSpec(r,
            {"\\mathrm", "\\mathit", "\\mathbf", "\\mathnormal", "\\mathsfit", "\\mathbb", "\\mathcal", "\\mathfrak",
             "\\mathscr", "\\mathsf", "\\mathtt", "\\Bbb", "\\bold", "\\frak"},
            FunctionSpec{.nodeType = "font", .numArgs = 1, .allowedInArgument = true, .handler = handleFont});
    // Neither of these names sets allowedInText, unlike \emph and the old switches below.
    addSpec(r, {"\\boldsymbol", "\\bm"}, FunctionSpec{.nodeType = "mclass", .numArgs = 1, .handler = handleBoldsymbol});
    addSpec(r, {"\\emph"},
            FunctionSpec{.nodeType = "text",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::text},
                         .allowedInText = true,
                         .handler = handleEmph});
    // numArgs is 0 because the handler reads the body itself.
    addSpec(r, {"\\rm", "\\sf", "\\tt", "\\bf", "\\it", "\\cal"},
            FunctionSpec{.nodeType = "font", .numArgs = 0, .allowedInText = true, .handler = handleOldFont});
}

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
