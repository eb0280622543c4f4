/*
 * Implements macro definition and assignment: \def and its variants, \let, \futurelet and the
 * prefixes \global and \long. The handlers take raw tokens from the parser's MacroExpander instead
 * of parsed arguments, and write to its macro table either in the current scope or globally. A
 * prefix works by rewriting the command after it to its global form and then running that command.
 * Names starting with two backslashes are internal forms that carry the global choice. The
 * commands themselves return an internal node.
 */
#include "Vandrel/Parser/Functions/Common.h"

namespace vandrel {

namespace {

// Maps a command to its global counterpart; an empty result means that the token may not follow a
// prefix. Commands that are already global map to themselves, so repeated prefixes work.
std::optional<std::string> globalVersion(std::string_view name) {
    if (name == "\\global") return "\\global";
    if (name == "\\long" || name == "\\\\globallong") return "\\\\globallong";
    if (name == "\\def" || name == "\\gdef") return "\\gdef";
    if (name == "\\edef" || name == "\\xdef") return "\\xdef";
    if (name == "\\let") return "\\\\globallet";
    if (name == "\\futurelet") return "\\\\globalfuture";
    return std::nullopt;
}

// Rejects braces, other special characters and the end of input as names to define.
void checkControlSequence(std::string_view name) {
    if (name == "\\" || name == "{" || name == "}" || name == "$" || name == "&" || name == "#" || name == "^" ||
        name == "_" || name == "EOF")
        throw ParseError("Expected a control sequence");
}

// Gives name the present meaning of tok. A macro's definition is copied, so redefining the source
// later does not affect name.
void letCommand(Parser& parser, const std::string& name, const Token& tok, bool global) {
    MacroExpander& g = parser.gullet;
    MacroDefinition def;
    if (const auto* existing = g.getMacro(tok.text)) {
        def = *existing;
    } else {
        Token copy = tok;
        // A token that is not a macro becomes a one-token body marked noexpand. Without the mark,
        // a self-assignment such as \let\a\a could expand into itself without end.
        copy.noexpand = true;
        def = MacroDefinition::makeTokens(TokenList{copy}, 0);
    }
    if (global) g.macros().setGlobal(name, std::move(def));
    else g.macros().set(name, std::move(def));
}

ParseNode handlePrefix(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    Parser& p = ctx.parser;
    p.consumeSpaces();
    const Token t = p.fetch();
    auto global = globalVersion(t.text);
    if (!global) throw ParseError("Invalid token after macro prefix");
    // Plain \long only checks that a definition follows and runs it unchanged. In
    // \global\long\def, \global turns \long into its global form, which in turn changes \def to
    // \gdef.
    if (ctx.funcName == "\\global" || ctx.funcName == "\\\\globallong") {
        Token replaced = t;
        replaced.text = *global;
        p.gullet.pushToken(std::move(replaced));
        // The parser still holds the old token as lookahead; dropping it makes parseFunction read
        // the rewritten one.
        p.clearLookahead();
    }
    auto node = p.parseFunction(std::nullopt, std::nullopt);
    if (!node) throw ParseError("Invalid token after macro prefix");
    return *node;
}

ParseNode handleDef(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    MacroExpander& g = ctx.parser.gullet;
    const Token nameTok = g.popToken();
    checkControlSequence(nameTok.text);
    int n = 0;
    // delimiters[0] is the text before #1 and delimiters[k] the text after #k, so the list has n +
    // 1 entries. For \def\a#1.#2{...} it ends as {}, {"."}, {} with n = 2.
    std::vector<std::vector<std::string>> delimiters(1);
    bool insertBrace = false;
    while (g.future().text != "{") {
        Token t = g.popToken();
        if (t.text == "#") {
            // A parameter text ending in #{ makes the brace itself the last delimiter. The brace
            // is only peeked at, so it still opens the body read below, and it is added to the
            // body because matching the delimiter uses it up in a call.
            if (g.future().text == "{") {
                delimiters[n].push_back("{");
                insertBrace = true;
                break;
            }
            Token num = g.popToken();
            const std::string& s = num.text;
            if (s.size() != 1 || s[0] < '1' || s[0] > '9')
                throw ParseError("Invalid argument number \"" + s + "\"");
            // Parameters must be numbered 1, 2, 3 in order: after #1, n is 1 and only #2 is
            // accepted.
            if (s[0] - '0' != n + 1) throw ParseError("Argument number \"" + s + "\" out of order");
            ++n;
            delimiters.emplace_back();
        } else if (t.isEOF()) {
            throw ParseError("Expected a macro definition");
        } else {
            delimiters[n].push_back(t.text);
        }
    }
    TokenList body = g.consumeArg(nullptr).tokens;
    if (insertBrace) body.insert(body.begin(), Token("{", 0, 0));
    const std::string& f = ctx.funcName;
    // \edef and \xdef expand the body now, so later changes to the macros it uses have no effect;
    // \def and \gdef keep it unexpanded.
    if (f == "\\edef" || f == "\\xdef") body = g.expandTokens(body);
    bool anyDelims = false;
    for (const auto& d : delimiters) anyDelims = anyDelims || !d.empty();
    auto def = MacroDefinition::makeTokens(std::move(body), n,
                                           anyDelims ? std::optional(std::move(delimiters)) : std::nullopt);
    if (f == "\\gdef" || f == "\\xdef") g.macros().setGlobal(nameTok.text, std::move(def));
    else g.macros().set(nameTok.text, std::move(def));
    return internalNode(ctx);
}

ParseNode handleLet(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    MacroExpander& g = ctx.parser.gullet;
    const Token nameTok = g.popToken();
    checkControlSequence(nameTok.text);
    g.consumeSpaces();
    // With the end of the input (or of the argument \let stands in) next there is no token to
    // let the name to: the end stays in place and the name is left as it was.
    auto tok = g.popTokenBeforeEnd();
    // Accepts an optional = and one optional space after it, so \let\a= b and \let\a b both assign
    // b.
    if (tok && tok->text == "=") {
        tok = g.popTokenBeforeEnd();
        if (tok && tok->text == " ") tok = g.popTokenBeforeEnd();
    }
    if (!tok) return internalNode(ctx);
    letCommand(ctx.parser, nameTok.text, *tok, ctx.funcName == "\\\\globallet");
    return internalNode(ctx);
}

ParseNode handleFuturelet(FunctionContext& ctx, const NodeList&, const OptArgs&) {
    MacroExpander& g = ctx.parser.gullet;
    const Token nameTok = g.popToken();
    checkControlSequence(nameTok.text);
    Token middle = g.popToken();
    Token following = g.popToken();
    letCommand(ctx.parser, nameTok.text, following, ctx.funcName == "\\\\globalfuture");
    // Pushed in reverse order because the last token pushed is read first: middle comes next, then
    // following, as in the input.
    g.pushToken(std::move(following));
    g.pushToken(std::move(middle));
    return internalNode(ctx);
}

} // namespace

void registerDef(FunctionRegistry& r) {
    const FunctionSpec base{.nodeType = "internal", .numArgs = 0, .allowedInText = true};
    FunctionSpec s = base;
    s.handler = handlePrefix;
    for (const char* n : {"\\global", "\\long", "\\\\globallong"}) r[n] = s;
    // s is reused, so the primitive flag set here also holds for the \let and \futurelet entries
    // below, but not for the prefixes above.
    s.primitive = true;
    s.handler = handleDef;
    for (const char* n : {"\\def", "\\gdef", "\\edef", "\\xdef"}) r[n] = s;
    s.handler = handleLet;
    for (const char* n : {"\\let", "\\\\globallet"}) r[n] = s;
    s.handler = handleFuturelet;
    for (const char* n : {"\\futurelet", "\\\\globalfuture"}) r[n] = s;
}

} // namespace vandrel
