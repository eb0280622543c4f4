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

} // namespace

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

} // namespace vandrel
