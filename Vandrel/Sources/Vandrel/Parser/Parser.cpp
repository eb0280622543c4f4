/*
 * Turns a formula's text into a list of parse nodes by recursive descent over the tokens that the
 * expander `gullet` delivers. An expression loop collects atoms; an atom is a base with its
 * scripts, and a base is a braced group, a function call or a symbol, tried in that order.
 * Function handlers get the parser itself in their context and can call back into it. The methods
 * share one look-ahead slot, the current mode and two depth counters. Infix operators are resolved
 * once the nodes of an expression have been collected.
 */
#include "Vandrel/Parser/Parser.h"

#include "Vandrel/Parser/StackGuard.h"
#include "Vandrel/Types/UnicodeSpace.h"

#include <utf8proc.h>

#include <algorithm>

namespace vandrel {

namespace {

// These tokens end whatever construct is open. The expression loop stops in front of them without
// consuming, so the caller that opened the construct can check that the right one came.
bool isEndOfExpression(std::string_view t) {
    return t == "}" || t == "\\endgroup" || t == "\\end" || t == "\\right" || t == "&";
}

/// Restores a counter when a scope ends, also when it ends by an error.
struct DepthScope {
    int& depth;
    explicit DepthScope(int& d) : depth(d) { ++depth; }
    ~DepthScope() { --depth; }
    DepthScope(const DepthScope&) = delete;
    DepthScope& operator=(const DepthScope&) = delete;
};

ParseNode ordGroupOf(NodeList body, Mode mode) {
    return ParseNode::make(nodes::OrdGroup{std::move(body), std::nullopt}, mode);
}

} // namespace

// Takes the length from the lead byte and shifts in six bits per further byte. For C3 A9 the
// length is 2, the lead keeps C3 & 1F = 3, and (3 << 6) | 29 gives E9. A sequence cut off by the
// end of the text yields FFFD.
char32_t firstScalar(std::string_view s) {
    if (s.empty()) return 0;
    const auto lead = static_cast<unsigned char>(s[0]);
    if (lead < 0x80) return lead;
    const size_t len = lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
    if (len > s.size()) return 0xFFFD;
    char32_t v = lead & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3F);
    return v;
}

Parser::Parser(std::string_view text) : gullet(text, Mode::math) {
    const uintptr_t low = currentThreadStackLow();
    // The floor lies 0x18000 bytes (96 KiB) above the reported low end, which leaves that much for
    // calls made between two checks. If the low end is 0, the floor stays 0 and checkStack() does
    // nothing.
    stackFloor_ = low ? low + 0x18000 : 0;
}

// Complements the depth counters: they bound the number of nested calls, this bounds the bytes
// those calls take, which matters on a thread with a small stack.
void Parser::checkStack() const {
    if (stackFloor_ && approximateStackPointer() <= stackFloor_) throw ParseError::recursionLimitExceeded();
}

// The reference points into the look-ahead slot and dies with the next consume(), so callers copy
// a token they still need afterwards. Because the slot is filled on demand, a mode switch made
// while it is empty comes before the next token is expanded.
const Token& Parser::fetch() {
    if (!nextToken_) nextToken_ = gullet.expandNextToken();
    return *nextToken_;
}

void Parser::expect(std::string_view text, bool doConsume) {
    const Token& t = fetch();
    if (t.text != text)
        throw ParseError("Expected '" + std::string(text) + "', got '" + t.text + "'", &t);
    if (doConsume) consume();
}

void Parser::consumeSpaces() {
    while (fetch().text == " ") consume();
}

NodeList Parser::parse() {
    try {
        gullet.beginGroup();
        NodeList result = parseExpression(false, std::nullopt);
        // The expression also stops at a stray closer: for "a}" it returns at "}", and this check
        // turns that into an error.
        expect("EOF", true);
        gullet.endGroup();
        return result;
    } catch (...) {
        // An error may come from any nesting level, with groups of parseGroupImpl() or
        // parseArgumentGroup() still open, so a single endGroup() would not be enough.
        gullet.endGroups();
        throw;
    }
}

NodeList Parser::parseExpression(bool breakOnInfix, const std::optional<std::string>& breakOnTokenText) {
    // Tested before counting, so 512 nested expressions pass and the next one throws.
    if (recursionDepth_ + 1 > maxRecursionDepth) throw ParseError::recursionLimitExceeded();
    checkStack();
    DepthScope scope(recursionDepth_);
    return parseExpressionImpl(breakOnInfix, breakOnTokenText);
}

NodeList Parser::parseExpressionImpl(bool breakOnInfix, const std::optional<std::string>& breakOnTokenText) {
    NodeList body;
    for (;;) {
        // In text mode a space is content and must reach parseAtom().
        if (mode == Mode::math) consumeSpaces();
        const Token& t = fetch();
        if (isEndOfExpression(t.text)) break;
        if (breakOnTokenText && *breakOnTokenText == t.text) break;
        if (breakOnInfix) {
            const FunctionSpec* entry = Functions::find(t.text);
            if (entry && entry->infix) break;
        }
        auto atom = parseAtom(breakOnTokenText);
        // No atom means that the current token cannot start one, as with "EOF"; it stays in the
        // slot for the caller to judge.
        if (!atom) break;
        if (atom->is<nodes::InternalNode>()) continue;
        body.push_back(std::move(*atom));
    }
    if (mode == Mode::text) formLigatures(body);
    return handleInfixNodes(std::move(body));
}

// Reads a base and then, in math mode, the scripts behind it in either order: "x_1^2" and "x^2_1"
// give the same SupSub. The base may be missing, as in "^2".
std::optional<ParseNode> Parser::parseAtom(const std::optional<std::string>& breakOnTokenText) {
    auto base = parseGroup("atom", breakOnTokenText);
    if (base && base->is<nodes::InternalNode>()) return base;
    if (mode == Mode::text) return base;
    std::optional<ParseNode> sup, sub;
    for (;;) {
        consumeSpaces();
        const Token& t = fetch();
        if (t.text == "\\limits" || t.text == "\\nolimits") {
            const Token control = t;  // `t` goes away with the look-ahead
            consume();
            const bool limits = control.text == "\\limits";
            if (base && base->is<nodes::Op>()) {
                // The node is rebuilt from a changed copy. With several controls in a row the last
                // one wins.
                auto op = base->as<nodes::Op>();
                op.limits = limits;
                op.alwaysHandleSupSub = true;
                base = ParseNode::make(std::move(op), base->mode, base->loc);
            } else if (base && base->is<nodes::OperatorName>()) {
                // Without this flag the control is consumed and has no effect.
                if (base->as<nodes::OperatorName>().alwaysHandleSupSub) {
                    auto op = base->as<nodes::OperatorName>();
                    op.limits = limits;
                    base = ParseNode::make(std::move(op), base->mode, base->loc);
                }
            } else {
                throw ParseError("Limit controls must follow a math operator", &control);
            }
        } else if (t.text == "^") {
            if (sup) throw ParseError("Double superscript", &t);
            sup = handleSupSubscript("superscript");
        } else if (t.text == "_") {
            if (sub) throw ParseError("Double subscript", &t);
            sub = handleSupSubscript("subscript");
        } else if (t.text == "'") {
            if (sup) throw ParseError("Double superscript", &t);
            // Primes and a "^" directly behind them form one superscript: "f''^2" gives a group of
            // two primes and the 2. The other way round, "f^2'" is an error, as `sup` is already
            // set.
            NodeList primes;
            primes.push_back(ParseNode::make(nodes::TextOrd{"\\prime"}, mode));
            consume();
            while (fetch().text == "'") {
                primes.push_back(ParseNode::make(nodes::TextOrd{"\\prime"}, mode));
                consume();
            }
            if (fetch().text == "^") primes.push_back(handleSupSubscript("superscript"));
            sup = ordGroupOf(std::move(primes), mode);
        } else if (auto script = unicodeSubSup(firstScalar(t.text))) {
            if (script->isSub && sub) throw ParseError("Double subscript", &t);
            if (!script->isSub && sup) throw ParseError("Double superscript", &t);
            const bool isSub = script->isSub;
            // A run of one kind is joined: "x²³" yields one superscript holding 2 and 3, while
            // "x²₃" ends the run at the subscript, which the outer loop then reads.
            TokenList tokens;  // reading order here, turned into stack order below
            tokens.emplace_back(script->mapped, 0, 0);
            consume();
            for (;;) {
                const Token& n = fetch();
                auto more = unicodeSubSup(firstScalar(n.text));
                if (!more || more->isSub != isSub) break;
                tokens.emplace_back(more->mapped, 0, 0);
                consume();
            }
            std::reverse(tokens.begin(), tokens.end());
            NodeList body = subparse(tokens);
            auto group = ParseNode::make(nodes::OrdGroup{std::move(body), std::nullopt}, Mode::math);
            if (isSub) sub = std::move(group);
            else sup = std::move(group);
        } else {
            break;
        }
    }
    if (!sup && !sub) return base;
    return ParseNode::make(nodes::SupSub{std::move(base), std::move(sup), std::move(sub)}, mode);
}

// Reads a group, not an atom, so in "x^a^b" the "a" takes no script of its own and the second "^"
// comes back to parseAtom() as a double superscript.
ParseNode Parser::handleSupSubscript(const std::string& name) {
    const Token symbol = fetch();
    consume();
    consumeSpaces();
    auto g = parseGroup(name, std::nullopt);
    if (g && g->is<nodes::InternalNode>()) g = parseGroup(name, std::nullopt);
    if (!g) throw ParseError("Expected group after '" + symbol.text + "'", &symbol);
    return std::move(*g);
}

std::optional<ParseNode> Parser::parseGroup(const std::string& name, const std::optional<std::string>& breakOnTokenText) {
    // parseGroup() and parseFunction() share this counter. A command read as the bare argument of
    // another passes through both, so such a chain takes two counts per level and ends after about
    // 1024 levels.
    if (callDepth_ + 1 > maxCallDepth) throw ParseError::recursionLimitExceeded();
    checkStack();
    DepthScope scope(callDepth_);
    return parseGroupImpl(name, breakOnTokenText);
}

std::optional<ParseNode> Parser::parseGroupImpl(const std::string& name,
                                                 const std::optional<std::string>& breakOnTokenText) {
    const Token first = fetch();
    if (first.text == "{" || first.text == "\\begingroup") {
        consume();
        const bool semi = first.text == "\\begingroup";
        // The expression stops at either closer, and expect() below accepts just the one that
        // matches the opener: "{a\endgroup" is an error.
        const std::string closing = semi ? "\\endgroup" : "}";
        gullet.beginGroup();
        NodeList body = parseExpression(false, closing);
        const Token last = fetch();
        // Consuming the closer first leaves the slot empty when the group ends, so the token
        // behind it is expanded outside the group.
        expect(closing, true);
        gullet.endGroup();
        return ParseNode::make(nodes::OrdGroup{std::move(body), semi ? std::optional<bool>(true) : std::nullopt}, mode,
                               SourceLocation(first.loc.start, last.loc.end));
    }
    auto r = parseFunction(breakOnTokenText, name);
    if (!r) r = parseSymbolInner();
    if (!r && first.isCommand() && !isImplicitCommand(first.text))
        throw ParseError("Undefined control sequence: " + first.text, &first);
    return r;
}

std::optional<ParseNode> Parser::parseFunction(const std::optional<std::string>& breakOnTokenText,
                                               const std::optional<std::string>& name) {
    if (callDepth_ + 1 > maxCallDepth) throw ParseError::recursionLimitExceeded();
    checkStack();
    DepthScope scope(callDepth_);
    return parseFunctionImpl(breakOnTokenText, name);
}

std::optional<ParseNode> Parser::parseFunctionImpl(const std::optional<std::string>& breakOnTokenText,
                                                    const std::optional<std::string>& name) {
    const FunctionSpec* entry = Functions::find(fetch().text);
    if (!entry) return std::nullopt;
    const Token t = std::move(*nextToken_);
    consume();
    // A name other than "atom" says that the function stands as a script or an argument, where its
    // spec must allow it.
    if (name && *name != "atom" && !entry->allowedInArgument)
        throw ParseError("Got function '" + t.text + "' with no arguments as " + *name, &t);
    checkModeCompatibility(*entry, mode, t.text, t);
    // The star is dropped straight from the expander, which works because the slot is empty here;
    // the size reader would otherwise meet "*".
    if (t.text == "\\hspace") {
        gullet.consumeSpaces();
        if (gullet.future().text == "*") gullet.popToken();
    }
    auto [args, optArgs] = parseArguments(t.text, *entry);
    FunctionContext ctx{t.text, *this, t, breakOnTokenText};
    return entry->handler(ctx, args, optArgs);
}

// Folds "a + b \over c" into one node: the infix node is found at index 3, what precedes it
// becomes the first argument and c the second, and the handler named by `replaceWith` builds the
// result. A body without an infix node is returned unchanged.
NodeList Parser::handleInfixNodes(NodeList body) {
    size_t index = body.size();
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i].is<nodes::Infix>()) {
            if (index != body.size()) throw ParseError("only one infix operator per group");
            index = i;
        }
    }
    if (index == body.size()) return body;
    const ParseNode infixNode = body[index];
    const std::string funcName = infixNode.as<nodes::Infix>().replaceWith;
    auto group = [this](NodeList list) {
        // A side that is already a single group is not wrapped again; an empty side becomes an
        // empty group.
        if (list.size() == 1 && list[0].is<nodes::OrdGroup>()) return list[0];
        return ordGroupOf(std::move(list), mode);
    };
    ParseNode numer = group(NodeList(body.begin(), body.begin() + static_cast<long>(index)));
    ParseNode denom = group(NodeList(body.begin() + static_cast<long>(index) + 1, body.end()));
    NodeList args;
    if (funcName == "\\\\abovefrac") args = {numer, infixNode, denom};
    else args = {numer, denom};
    auto it = Functions::registry().find(funcName);
    if (it == Functions::registry().end()) throw ParseError("No function handler for " + funcName);
    FunctionContext ctx{funcName, *this, std::nullopt, std::nullopt};
    return {it->second.handler(ctx, args, {})};
}

// Parses the given tokens in the middle of other input. They must be in stack order, the last one
// being read first. The current look-ahead is set aside and put back without being expanded a
// second time.
NodeList Parser::subparse(const TokenList& tokens) {
    auto saved = nextToken_;
    consume();
    // Pushed first so that it lies under the tokens: with [3, 2] on top the reads are 2, 3, "}".
    // It keeps the expression from running on into the rest of the formula.
    gullet.pushToken(Token("}", 0, 0));
    gullet.pushTokens(tokens);
    NodeList parsed = parseExpression(false, std::nullopt);
    expect("}", true);
    nextToken_ = saved;
    return parsed;
}

namespace {

/// The number of user-perceived characters, counted up to `limit`.
size_t graphemeCount(std::string_view s, size_t limit) {
    size_t count = 0;
    utf8proc_int32_t state = 0;
    utf8proc_int32_t prev = -1;
    size_t i = 0;
    // Stops at limit + 1, enough for the callers' comparisons, so a long formula is not walked to
    // its end.
    while (i < s.size() && count <= limit) {
        utf8proc_int32_t cp = 0;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        // A byte that does not decode counts as U+FFFD and advances by one, so the loop still
        // moves on.
        if (n <= 0) {
            n = 1;
            cp = 0xFFFD;
        }
        if (prev < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) ++count;
        prev = cp;
        i += static_cast<size_t>(n);
    }
    return count;
}

} // namespace

// The result is a view into `text`, not a copy, and is valid as long as that text is.
std::string_view stripOuterMathDelimiters(std::string_view text) {
    std::string_view t = trimUnicodeSpace(text);
    // The size test keeps the two pairs from overlapping: "$$x$$" gives "x", but "$$$" has three
    // bytes and falls through to the single "$" case.
    if (t.size() >= 4 && t.substr(0, 2) == "$$" && t.substr(t.size() - 2) == "$$" && graphemeCount(t, 3) > 3)
        return trimUnicodeSpace(t.substr(2, t.size() - 4));
    if (t.size() >= 2 && t.front() == '$' && t.back() == '$' && graphemeCount(t, 2) >= 2)
        return trimUnicodeSpace(t.substr(1, t.size() - 2));
    return t;
}

NodeList parseLaTeX(std::string_view text) {
    Parser parser(stripOuterMathDelimiters(text));
    return parser.parse();
}

} // namespace vandrel
