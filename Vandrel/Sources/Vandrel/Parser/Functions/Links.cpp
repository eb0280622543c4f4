#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

const std::string& urlOf(const ParseNode& node) {
    const auto* u = node.getIf<nodes::Url>();
    if (!u) throw ParseError("Expected URL");
    return u->url;
}

ParseNode handleHref(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string& url = urlOf(args[0]);
    return makeNode(ctx, nodes::Href{url, ParseNode::ordArgument(args[1])});
}

ParseNode handleUrl(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string& url = urlOf(args[0]);
    NodeList chars;
    size_t i = 0;
    while (i < url.size()) {
        const auto lead = static_cast<unsigned char>(url[i]);
        size_t len = lead < 0x80 ? 1 : lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
        len = std::min(len, url.size() - i);
        chars.push_back(ParseNode::make(nodes::TextOrd{url.substr(i, len)}, Mode::text));
        i += len;
    }
    ParseNode text = makeNode(ctx, nodes::Text{std::move(chars), std::string("\\texttt")});
    return makeNode(ctx, nodes::Href{url, {std::move(text)}});
}

ParseNode handleHtmlMathML(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::HtmlMathML{ParseNode::ordArgument(args[0]), ParseNode::ordArgument(args[1])});
}

ParseNode handleHtmlStyle(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const auto* raw = args[0].getIf<nodes::Raw>();
    if (!raw) throw ParseError("Expected raw style for \\htmlStyle");
    return makeNode(ctx, nodes::Html{{{"style", raw->string}}, ParseNode::ordArgument(args[1])});
}

ParseNode handleTag(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    Parser& p = ctx.parser;
    p.consumeSpaces();
    bool star = false;
    if (p.fetch().text == "*") {
        p.consume();
        star = true;
    }
    auto group = p.parseGroup("\\tag", std::nullopt);
    if (!group) throw ParseError("\\tag requires an argument");
    NodeList content = ParseNode::ordArgument(*group);
    NodeList tag;
    if (star) {
        tag = std::move(content);
    } else {
        tag.push_back(ParseNode::make(nodes::MathOrd{"("}, Mode::math));
        for (auto& n : content) tag.push_back(std::move(n));
        tag.push_back(ParseNode::make(nodes::MathOrd{")"}, Mode::math));
    }
    return makeNode(ctx, nodes::Tag{{}, std::move(tag)});
}

} // namespace

ParseNode handleNoNumber(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    return makeNode(ctx, nodes::NoNumber{});
}

void registerHref(FunctionRegistry& r) {
    addSpec(r, {"\\href"},
            FunctionSpec{.nodeType = "href",
                         .numArgs = 2,
                         .argTypes = std::vector<ArgType>{ArgType::url, ArgType::original},
                         .allowedInText = true,
                         .handler = handleHref});
    addSpec(r, {"\\url"},
            FunctionSpec{.nodeType = "href",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::url},
                         .allowedInText = true,
                         .handler = handleUrl});
}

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

void registerTag(FunctionRegistry& r) {
    addSpec(r, {"\\tag"},
            FunctionSpec{.nodeType = "tag", .numArgs = 0, .allowedInArgument = true, .primitive = true,
                         .handler = handleTag});
}

} // namespace vandrel
