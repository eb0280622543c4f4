/*
 * Reads the arguments of a function as its spec declares them. A dispatcher picks a reader by
 * argument type: some parse a nested expression, others join the argument's tokens into a string
 * and check it as a size or color. Readers that scan the expander directly must first put back a
 * look-ahead token already fetched. A scanned argument is then read through fetch() up to an "EOF"
 * token, which the reader consumes. An absent optional argument gives an empty result, while an
 * invalid size or color throws ParseError.
 */
#include "Vandrel/Parser/Parser.h"
#include "Vandrel/Types/UnicodeSpace.h"

#include <array>
#include <charconv>
#include <cstdlib>

namespace vandrel {

namespace {

constexpr size_t kMaxRegexGroupLength = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

/// ^(#[hex]{3,4}|#[hex]{6}|#[hex]{8}|[hex]{6}|[a-zA-Z]+|\d+(\.\d+)?(,\d+(\.\d+)?)*)$
bool colorMatches(std::string_view s) {
    if (s.empty()) return false;
    if (s[0] == '#') {
        const auto n = s.size() - 1;
        if (n != 3 && n != 4 && n != 6 && n != 8) return false;
        for (size_t i = 1; i < s.size(); ++i)
            if (!isHex(s[i])) return false;
        return true;
    }
    // Needed for mixtures such as "12ab34"; "abcdef" would also pass below as a name and "123456"
    // as a number.
    if (s.size() == 6) {
        bool allHex = true;
        for (char c : s) allHex = allHex && isHex(c);
        if (allHex) return true;
    }
    // Names are not looked up: letters alone are enough to pass.
    bool allAlpha = true;
    for (char c : s) allAlpha = allAlpha && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
    if (allAlpha) return true;
    // numbers separated by commas
    size_t i = 0;
    // One number per turn, then the end or a comma. "0.5,1" passes; "1." fails for lack of digits
    // behind the point, and "1," because the turn after the comma reads none.
    for (;;) {
        size_t start = i;
        while (i < s.size() && isDigit(s[i])) ++i;
        if (i == start) return false;
        if (i < s.size() && s[i] == '.') {
            ++i;
            size_t fs = i;
            while (i < s.size() && isDigit(s[i])) ++i;
            if (i == fs) return false;
        }
        if (i == s.size()) return true;
        if (s[i] != ',') return false;
        ++i;
    }
}

// Decides whether parseColorGroup() puts a "#" in front. A text that already has one is seven
// characters long and does not match.
bool sixHex(std::string_view s) {
    if (s.size() != 6) return false;
    for (char c : s)
        if (!isHex(c)) return false;
    return true;
}

} // namespace

// Optional arguments come first, and `i` and `argTypes` run over both kinds: with one optional and
// one required argument, i == 0 is the optional one and i == 1 the required one.
std::pair<NodeList, OptArgs> Parser::parseArguments(const std::string& funcName, const FunctionSpec& entry) {
    const int total = entry.numArgs + entry.numOptionalArgs;
    NodeList args;
    OptArgs optArgs;
    if (total == 0) return {args, optArgs};
    for (int i = 0; i < total; ++i) {
        std::optional<ArgType> type;
        // The type list may be shorter than the argument count; the rest are read as `original`
        // unless the rules below make them primitive.
        if (entry.argTypes && static_cast<int>(entry.argTypes->size()) > i) type = (*entry.argTypes)[i];
        // A primitive argument is one group read by parseGroup(), which may be a command with its
        // own arguments. The second argument of a "sqrt" node is read that way too when its
        // optional one was absent.
        if (entry.primitive && !type) type = ArgType::primitive;
        else if (entry.nodeType == "sqrt" && i == 1 && !optArgs.empty() && !optArgs[0]) type = ArgType::primitive;
        auto arg = parseGroupOfType(funcName, type, i < entry.numOptionalArgs);
        if (i < entry.numOptionalArgs) {
            // An absent argument still takes its place, so that handlers find the others at fixed
            // positions.
            optArgs.push_back(std::move(arg));
        } else {
            if (!arg) throw ParseError("Null argument, please report this as a bug");
            args.push_back(std::move(*arg));
        }
    }
    return {args, optArgs};
}

std::optional<ParseNode> Parser::parseGroupOfType(const std::string& funcName, std::optional<ArgType> type,
                                                  bool optional) {
    switch (type.value_or(ArgType::original)) {
    case ArgType::color:
        return parseColorGroup(optional);
    case ArgType::size:
        return parseSizeGroup(optional);
    case ArgType::url:
        return parseURLGroup(optional);
    case ArgType::math:
        return parseArgumentGroup(optional, Mode::math);
    case ArgType::text:
        return parseArgumentGroup(optional, Mode::text);
    case ArgType::hbox: {
        auto g = parseArgumentGroup(optional, Mode::text);
        if (!g) return std::nullopt;
        // Read before the next line moves the group away.
        const Mode m = g->mode;
        return ParseNode::make(nodes::Styling{StyleStr::text, {std::move(*g)}}, m);
    }
    case ArgType::raw: {
        auto tok = parseStringGroup("raw", optional);
        if (!tok) return std::nullopt;
        return ParseNode::make(nodes::Raw{tok->text}, Mode::text);
    }
    case ArgType::primitive: {
        if (optional) throw ParseError("A primitive argument cannot be optional");
        // As this name differs from "atom", parseFunctionImpl() refuses functions that are not
        // allowed in arguments.
        const std::string name = "argument to '" + funcName + "'";
        auto g = parseGroup(name, std::nullopt);
        if (!g) throw ParseError("Expected group as " + name);
        return g;
    }
    case ArgType::original:
        return parseArgumentGroup(optional, std::nullopt);
    }
    return std::nullopt;
}

std::optional<ParseNode> Parser::parseArgumentGroup(bool optional, std::optional<Mode> m) {
    // The scanner reads from the expander and would miss a token that fetch() has already taken.
    returnLookahead();
    auto argToken = gullet.scanArgument(optional);
    if (!argToken) return std::nullopt;
    const Mode outer = mode;
    // Switched while the slot is empty, so that the argument's first token is fetched in the new
    // mode.
    if (m) switchMode(*m);
    gullet.beginGroup();
    NodeList body = parseExpression(false, std::string("EOF"));
    // The end marker is consumed before the group ends and the mode goes back, and nothing behind
    // the argument has been fetched by then.
    expect("EOF", true);
    gullet.endGroup();
    // Made before the mode is restored, so the node carries the argument's own mode.
    auto node = ParseNode::make(nodes::OrdGroup{std::move(body), std::nullopt}, mode, argToken->loc);
    if (m) switchMode(outer);
    return node;
}

std::optional<Token> Parser::parseStringGroup(std::string_view, bool optional) {
    returnLookahead();
    auto argToken = gullet.scanArgument(optional);
    if (!argToken) return std::nullopt;
    // The texts come through fetch(), thus after expansion, and are joined without separators.
    std::string str;
    for (;;) {
        const Token& t = fetch();
        if (t.text == "EOF") break;
        str += t.text;
        consume();
    }
    consume();
    Token out = *argToken;
    out.text = std::move(str);
    return out;
}

// Reads greedily without braces: a token is consumed while the text so far could still begin a
// valid value. For "1emx" the tokens 1, e and m are taken, while x is refused and stays in the
// slot as the start of what follows. An incomplete "1e" gets through here and is left for the
// caller to refuse.
Token Parser::parseRegexGroup(bool (*prefixMatches)(std::string_view), std::string_view modeName) {
    const Token first = fetch();
    std::string str;
    int64_t end = first.loc.end;
    for (;;) {
        const Token& t = fetch();
        if (t.isEOF()) break;
        // No size is this long; stopping here keeps hostile digit runs from costing quadratic time.
        if (str.size() + t.text.size() > kMaxRegexGroupLength) break;
        const size_t before = str.size();
        str += t.text;
        if (!prefixMatches(str)) {
            str.resize(before);
            break;
        }
        // Must come before consume(), which ends the life of `t`.
        end = t.loc.end;
        consume();
    }
    if (str.empty()) throw ParseError("Invalid " + std::string(modeName) + ": '" + first.text + "'", &first);
    return Token(str, first.loc.start, end);
}

// True for a whole size and also for its beginnings: "-", ".", "1." and "1.5e" pass, "1.5emx" does
// not. A unit is looked for once a number has been seen, so "em" alone fails at its first letter.
bool Parser::sizePrefixMatches(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    while (i < n && s[i] == ' ') ++i;
    bool number = false;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && isDigit(s[i])) ++i;
        number = true;
    } else if (i < n && isDigit(s[i])) {
        while (i < n && isDigit(s[i])) ++i;
        if (i < n && s[i] == '.') {
            ++i;
            while (i < n && isDigit(s[i])) ++i;
        }
        number = true;
    }
    if (number) {
        while (i < n && s[i] == ' ') ++i;
        int letters = 0;
        while (i < n && letters < 2 && isLower(s[i])) {
            ++i;
            ++letters;
        }
        while (i < n && s[i] == ' ') ++i;
    }
    return i == n;
}

// Finds the leftmost size anywhere in the text and splits it: "-1.5 em" gives "-", "1.5" and "em".
// Two small letters are enough for a unit here; parseSizeGroup() checks which they are.
std::optional<std::tuple<std::string, std::string, std::string>> Parser::sizeMatch(std::string_view s) {
    const size_t n = s.size();
    for (size_t p = 0; p < n; ++p) {
        size_t i = p;
        std::string sign;
        if (s[i] == '+' || s[i] == '-') {
            if (i + 1 >= n) continue;
            sign = std::string(1, s[i]);
            ++i;
        }
        while (i < n && s[i] == ' ') ++i;
        const size_t ms = i;
        size_t point = n; // where the magnitude's "." is, if it has one
        // A point in front needs a digit behind it, as in ".5em", whereas "1.em" passes with the
        // magnitude "1.".
        if (i < n && isDigit(s[i])) {
            while (i < n && isDigit(s[i])) ++i;
            if (i < n && s[i] == '.') {
                point = i;
                ++i;
                while (i < n && isDigit(s[i])) ++i;
            }
        } else if (i + 1 < n && s[i] == '.' && isDigit(s[i + 1])) {
            point = i;
            ++i;
            while (i < n && isDigit(s[i])) ++i;
        } else {
            continue;
        }
        const size_t magnitudeEnd = i;
        while (i < n && s[i] == ' ') ++i;
        if (i + 1 < n && isLower(s[i]) && isLower(s[i + 1]))
            return std::make_tuple(sign, std::string(s.substr(ms, magnitudeEnd - ms)), std::string(s.substr(i, 2)));
        // A start up to the point ends where this one did and fails the same way. A start among the
        // digits after the point reads them as a whole number, which may take a second "." ("1.5.5em"
        // holds 5.5em), so the search goes on there; otherwise after the run. Each digit is thus read
        // at most twice, and long digit runs cost linear time.
        p = (point < magnitudeEnd && magnitudeEnd < n && s[magnitudeEnd] == '.') ? point : magnitudeEnd - 1;
    }
    return std::nullopt;
}

bool Parser::isValidUnit(std::string_view u) {
    static constexpr std::array<std::string_view, 15> units{"pt", "mm", "cm", "in", "bp", "pc", "dd", "cc",
                                                            "nd", "nc", "sp", "px", "ex", "em", "mu"};
    for (auto x : units)
        if (x == u) return true;
    return false;
}

std::optional<ParseNode> Parser::parseSizeGroup(bool optional) {
    // A size read without braces stops at a token it has fetched: that token starts what follows.
    returnLookahead();
    gullet.consumeSpaces();
    std::optional<Token> tok;
    if (optional || gullet.future().text == "{") {
        tok = parseStringGroup("size", optional);
        if (!tok) return std::nullopt;
    } else {
        tok = parseRegexGroup(&Parser::sizePrefixMatches, "size");
    }
    bool isBlank = false;
    std::string text = tok->text;
    // An empty "{}" counts as zero, and `isBlank` tells it from a size that was written out. An
    // empty optional argument gets no such default and fails below.
    if (!optional && text.empty()) {
        text = "0pt";
        isBlank = true;
    }
    auto m = sizeMatch(text);
    if (!m) throw ParseError("Invalid size: '" + text + "'", &*tok);
    const auto& [sign, magnitude, unit] = *m;
    std::string numText = sign + magnitude;
    // std::from_chars accepts a leading "-" but not a "+".
    if (!numText.empty() && numText[0] == '+') numText.erase(0, 1);
    double number = 0;
    auto [ptr, ec] = std::from_chars(numText.data(), numText.data() + numText.size(), number);
    if (ec != std::errc() || ptr != numText.data() + numText.size()) {
        // "1." has no digits after the point; read what precedes it.
        number = 0;
        std::from_chars(numText.data(), numText.data() + numText.size(), number);
    }
    if (!isValidUnit(unit)) throw ParseError("Invalid unit: '" + unit + "'", &*tok);
    return ParseNode::make(nodes::Size{Measurement{number, unit}, isBlank}, mode);
}

std::optional<ParseNode> Parser::parseColorGroup(bool optional) {
    auto tok = parseStringGroup("color", optional);
    if (!tok) return std::nullopt;
    // Spaces and tabs, no-break and wide spaces included, are trimmed; line breaks stay.
    const std::string_view t = trimUnicodeSpace(tok->text, true);
    if (!colorMatches(t)) throw ParseError("Invalid color: '" + std::string(t) + "'", &*tok);
    std::string color;
    // Turns "ff0000" into "#ff0000"; "red" and "#fff" stay as they are. A word made of six hex
    // letters, such as "facade", counts as hex digits too.
    if (sixHex(t)) color.push_back('#');
    color.append(t);
    return ParseNode::make(nodes::ColorToken{std::move(color)}, mode);
}

std::optional<ParseNode> Parser::parseURLGroup(bool optional) {
    // Category codes as in TeX: "%" normally starts a comment (14), which would swallow the rest
    // of "a%20b", and "~" is active (13). The change has to precede the scan, as that is where the
    // characters become tokens.
    gullet.lexer().setCatcode(U'%', 13);
    gullet.lexer().setCatcode(U'~', 12);
    std::optional<Token> tok;
    try {
        tok = parseStringGroup("url", optional);
    } catch (...) {
        // The lexer goes on to be used after this argument, so the usual codes must return on
        // failure as well.
        gullet.lexer().setCatcode(U'%', 14);
        gullet.lexer().setCatcode(U'~', 13);
        throw;
    }
    gullet.lexer().setCatcode(U'%', 14);
    gullet.lexer().setCatcode(U'~', 13);
    if (!tok) return std::nullopt;
    return ParseNode::make(nodes::Url{tok->text}, mode);
}

} // namespace vandrel
