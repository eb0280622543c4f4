/*
 * Builds nodes for sized delimiters, boxes and strike-outs, and characters given by number. Each
 * register function adds its command names and argument types to the registry, and the bound
 * handler later receives the arguments already parsed. Delimiter size and class come from the
 * command's spelling, and bad delimiters or character codes end in a ParseError.
 */
#include "Vandrel/Parser/Functions/Common.h"

#include <algorithm>
#include <array>

namespace vandrel {

namespace {

bool isValidDelimiter(std::string_view t) {
    static constexpr std::array<std::string_view, 43> list{
        "(",         "\\lparen",  ")",          "\\rparen",  "[",          "\\lbrack",   "]",        "\\rbrack",
        "\\{",       "\\lbrace",  "\\}",        "\\rbrace",  "\\lfloor",   "\\rfloor",   "\\lceil",  "\\rceil",
        "<",         ">",         "\\langle",   "\\rangle",  "\\lt",       "\\gt",       "\\lvert",  "\\rvert",
        "\\lVert",   "\\rVert",   "\\lgroup",   "\\rgroup",  "\\lmoustache", "\\rmoustache", "/",    "\\backslash",
        "|",         "\\vert",    "\\|",        "\\Vert",    "\\uparrow",  "\\Uparrow",  "\\downarrow",
        "\\Downarrow", "\\updownarrow", "\\Updownarrow", "."};
    return std::find(list.begin(), list.end(), t) != list.end();
}

// Two failures are kept apart: an argument that is no symbol is reported by node type, and a
// symbol outside the list by its text.
std::string checkDelimiter(const ParseNode& node, const std::string& funcName) {
    auto text = node.symbolText();
    if (!text) throw ParseError("Invalid delimiter type '" + std::string(node.typeName()) + "' after '" + funcName + "'");
    if (!isValidDelimiter(*text)) throw ParseError("Invalid delimiter '" + *text + "' after '" + funcName + "'");
    return *text;
}

ParseNode handleDelimsizing(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    const std::string delim = checkDelimiter(args[0], ctx.funcName);
    static const std::array<std::pair<const char*, const char*>, 4> kinds{
        {{"l", "mopen"}, {"r", "mclose"}, {"m", "mrel"}, {"", "mord"}}};
    std::string name = ctx.funcName.substr(1);  // e.g. "Biggl"
    std::string mclass = "mord";
    // The size names end in g, so a final l, r or m can only be a class suffix; without one the
    // class stays mord.
    const char last = name.back();
    if (last == 'l' || last == 'r' || last == 'm') {
        for (const auto& [suffix, cls] : kinds)
            if (suffix[0] == last) mclass = cls;
        name.pop_back();
    }
    // \Biggr became Biggr, lost its r for mclose, and reaches here as Bigg, which is size 4. The
    // last branch catches any other name, so a new size needs its own test.
    uint8_t size = name == "big" ? 1 : name == "Big" ? 2 : name == "bigg" ? 3 : 4;
    return makeNode(ctx, nodes::DelimSizing{size, mclass, delim});
}

ParseNode handleFbox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::Enclose{ctx.funcName, std::nullopt, std::nullopt, args[0]});
}

ParseNode handleHBox(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    return makeNode(ctx, nodes::HBox{ParseNode::ordArgument(args[0])});
}

// Splits the code into six-bit groups behind a lead byte: 0xE9 gives C3 A9, and 0x20AC gives E2 82
// AC. Surrogates and values above 0x10FFFF are not tested here, so the caller has to exclude them.
std::string encodeUtf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

ParseNode handleAtChar(FunctionContext& ctx, const NodeList& args, const OptArgs&) {
    std::string digits;
    for (const auto& n : ParseNode::ordArgument(args[0]))
        if (auto t = n.symbolText()) digits += *t;
    std::string_view s = digits;
    bool neg = false;
    size_t i = 0;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        neg = s[0] == '-';
        ++i;
    }
    // A lone sign or an empty argument leaves no digit to read and is rejected.
    bool ok = i < s.size();
    uint64_t v = 0;
    for (; ok && i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') ok = false;
        else {
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            // Stopping at the 32-bit maximum keeps v * 10 + 9 far below the 64-bit limit, so a
            // long digit string cannot wrap round to a valid code.
            if (v > 4294967295ULL) ok = false;
        }
    }
    // A minus sign is accepted only for zero, so -0 gives code 0 and -5 fails.
    if (ok && neg && v != 0) ok = false;
    if (!ok) throw ParseError("\\@char has non-numeric argument " + digits);
    // This test has to come before encodeUtf8: surrogates and values beyond 0x10FFFF have no valid
    // UTF-8 form.
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        throw ParseError("\\@char with invalid code point " + std::to_string(v));
    return makeNode(ctx, nodes::TextOrd{encodeUtf8(static_cast<char32_t>(v))});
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

// The enclose commands share handleFbox and differ in their flags: \fbox and \angl read an hbox
// argument, while \fbox and \sout are the two also allowed in text.
void registerEnclose(FunctionRegistry& r) {
    addSpec(r, {"\\fbox"},
            FunctionSpec{.nodeType = "enclose",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::hbox},
                         .allowedInText = true,
                         .handler = handleFbox});
    addSpec(r, {"\\cancel", "\\bcancel", "\\xcancel", "\\phase"},
            FunctionSpec{.nodeType = "enclose", .numArgs = 1, .handler = handleFbox});
    addSpec(r, {"\\sout"},
            FunctionSpec{.nodeType = "enclose", .numArgs = 1, .allowedInText = true, .handler = handleFbox});
    addSpec(r, {"\\angl"},
            FunctionSpec{.nodeType = "enclose",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::hbox},
                         .handler = handleFbox});
}

void registerHBox(FunctionRegistry& r) {
    addSpec(r, {"\\hbox"},
            FunctionSpec{.nodeType = "hbox",
                         .numArgs = 1,
                         .argTypes = std::vector<ArgType>{ArgType::text},
                         .allowedInText = true,
                         .primitive = true,
                         .handler = handleHBox});
}

void registerCharCmd(FunctionRegistry& r) {
    addSpec(r, {"\\@char"},
            FunctionSpec{.nodeType = "textord", .numArgs = 1, .allowedInText = true, .handler = handleAtChar});
}

} // namespace vandrel
