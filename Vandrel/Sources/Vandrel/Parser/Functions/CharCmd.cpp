/*
 * Turns the numeric argument of \@char into a text node holding that code point in UTF-8. The
 * handler joins the argument's symbols into one string, reads it as a signed decimal, and throws
 * ParseError for a bad number or code point.
 */
#include "Vandrel/Parser/Functions/Common.h"
#include <algorithm>
#include <array>

namespace vandrel {

namespace {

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
    // False for an empty string or a lone sign, so at least one digit is required.
    bool ok = i < s.size();
    uint64_t v = 0;
    for (; ok && i < s.size(); ++i) {
        if (s[i] < '0' || s[i] > '9') ok = false;
        else {
            v = v * 10 + static_cast<uint64_t>(s[i] - '0');
            // Checking after each digit keeps v below 2^32 before the next multiply, so the 64-bit
            // value cannot wrap however long the input is.
            if (v > 4294967295ULL) ok = false;
        }
    }
    // "-0" passes as 0; a minus sign before any other number is rejected.
    if (ok && neg && v != 0) ok = false;
    if (!ok) throw ParseError("\\@char has non-numeric argument " + digits);
    if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF))
        throw ParseError("\\@char with invalid code point " + std::to_string(v));
    return makeNode(ctx, nodes::TextOrd{encodeUtf8(static_cast<char32_t>(v))});
}

} // namespace

void registerCharCmd(FunctionRegistry& r) {
    addSpec(r, {"\\@char"},
            FunctionSpec{.nodeType = "textord", .numArgs = 1, .allowedInText = true, .handler = handleAtChar});
}

} // namespace vandrel
