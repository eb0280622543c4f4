/*
 * Handles the fixed-size delimiter commands from \big to \Biggr. One handler serves them all by
 * reading the size and the atom class from the command name, after checking that the argument is a
 * known delimiter.
 */
#include "Vandrel/Parser/Functions/Common.h"
#include <algorithm>
#include <array>

namespace vandrel {

namespace {

bool isValidDelimiter(std::string_view t) {
    // The array length must match the number of entries. If it were larger, the spare entries
    // would be empty views and an empty string would count as a delimiter.
    static constexpr std::array<std::string_view, 43> list{
        "(",         "\\lparen",  ")",          "\\rparen",  "[",          "\\lbrack",   "]",        "\\rbrack",
        "\\{",       "\\lbrace",  "\\}",        "\\rbrace",  "\\lfloor",   "\\rfloor",   "\\lceil",  "\\rceil",
        "<",         ">",         "\\langle",   "\\rangle",  "\\lt",       "\\gt",       "\\lvert",  "\\rvert",
        "\\lVert",   "\\rVert",   "\\lgroup",   "\\rgroup",  "\\lmoustache", "\\rmoustache", "/",    "\\backslash",
        "|",         "\\vert",    "\\|",        "\\Vert",    "\\uparrow",  "\\Uparrow",  "\\downarrow",
        "\\Downarrow", "\\updownarrow", "\\Updownarrow", "."};
    return std::find(list.begin(), list.end(), t) != list.end();
}

// Returns the delimiter's text, or throws: one message is for a node that has no symbol text, the
// other for a symbol that is not in the list.
std::string checkDelimiter(const ParseNode& node, const std::string& funcName) {
    auto text = node.symbolText();
    if (!text) throw ParseError("Invalid delimiter type '" + std::string(node.typeName()) + "' after '" + funcName + "'");
    if (!isValidDelimiter(*text)) throw ParseError("Invalid delimiter '" + *text + "' after '" + funcName + "'");
    return *text;
}

// Splits the name into size and side: \Biggl becomes "Biggl", its final l gives mopen, and the
// remaining "Bigg" gives size 4. \big has no side letter and stays mord with size 1.
ParseNode handleDelimsizing(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string delim = checkDelimiter(args[0], ctx.funcName);
    static const std::array<std::pair<const char*, const char*>, 4> kinds{
        {{"l", "mopen"}, {"r", "mclose"}, {"m", "mrel"}, {"", "mord"}}};
    std::string name = ctx.funcName.substr(1);  // e.g. "Biggl"
    std::string mclass = "mord";
    const char last = name.back();
    if (last == 'l' || last == 'r' || last == 'm') {
        for (const auto& [suffix, cls] : kinds)
            if (suffix[0] == last) mclass = cls;
        name.pop_back();
    }
    // Names other than the first three fall through to 4, so a newly registered size needs its own
    // case here.
    uint8_t size = name == "big" ? 1 : name == "Big" ? 2 : name == "bigg" ? 3 : 4;
    return makeNode(ctx, nodes::DelimSizing{size, mclass, delim});
}

} // namespace

void registerDelimSizing(FunctionRegistry& r) {
    addSpec(r,
            {"\\bigl", "\\Bigl", "\\biggl", "\\Biggl", "\\bigr", "\\Bigr", "\\biggr", "\\Biggr", "\\bigm", "\\Bigm",
             "\\biggm", "\\Biggm", "\\big", "\\Big", "\\bigg", "\\Bigg"},
            FunctionSpec{.nodeType = "delimsizing",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::primitive},
                         .handler = handleDelimsizing});
}

} // namespace vandrel
