/*
 * Supplies the parser with tokens and replaces macros on the way. Tokens come from the lexer one
 * at a time onto a stack whose last element is read next; expandOnce takes a macro name off it,
 * gathers arguments and pushes the body back, so results are themselves expanded later.
 * Definitions live in a namespace that layers local macros over the built-in ones and undoes local
 * changes when a group ends. Token lists are kept in stack order, except while a function collects
 * them in reading order and reverses them at the end. Running budgets stop endless or explosive
 * expansion.
 */
#include "Vandrel/Parser/MacroExpander.h"

#include "Vandrel/Parser/Parser.h"
#include "Vandrel/Parser/StackGuard.h"
#include "Vandrel/Types/ParseError.h"
#include "Vandrel/Types/Symbols.h"

#include <algorithm>

namespace vandrel {

namespace {

std::string placeholder(int n) {
    std::string key(1, '#');
    key += std::to_string(n);
    return key;
}

const char* const kTooMany = "Too many expansions: infinite loop or need to increase maxExpand setting";

/// A decimal numeral, optionally signed.
std::optional<long long> readNumeral(std::string_view t) {
    size_t i = 0;
    bool neg = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) neg = t[i++] == '-';
    if (i >= t.size()) return std::nullopt;
    long long v = 0;
    for (; i < t.size(); ++i) {
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
        // Tested before multiplying: at most 100000000 gets through, so the value never exceeds
        // 1000000009 and cannot overflow.
        if (v > 100000000) return std::nullopt;
        v = v * 10 + (t[i] - '0');
    }
    return neg ? -v : v;
}

/// Puts the arguments into a body (both in stack order). One pass in reading order, so the cost
/// stays linear in the size of the result.
TokenList substituteArgs(const TokenList& body, const std::vector<TokenList>& args, size_t limit) {
    TokenList out;  // reading order
    out.reserve(std::min(body.size(), limit));
    auto checkLimit = [&out, limit] {
        if (out.size() > limit) throw ParseError(kTooMany);
    };
    // The body is in stack order, so going from the back visits it in reading order, and body[i -
    // 1] is the token that follows body[i].
    for (long i = static_cast<long>(body.size()) - 1; i >= 0;) {
        const Token& t = body[i];
        if (t.text == "#" && i > 0) {
            const Token& u = body[i - 1];
            // "##" stands for a literal "#", so one of the pair is kept and both are skipped.
            if (u.text == "#") {
                out.push_back(t);
                i -= 2;
                continue;
            }
            auto n = readNumeral(u.text);
            // A number outside the argument range is no placeholder: with one argument, "#2" stays
            // in the output as two ordinary tokens.
            if (n && *n >= 1 && *n <= static_cast<long long>(args.size())) {
                const TokenList& arg = args[*n - 1];
                // Checked before the copy, so a large argument used many times cannot fill memory
                // first.
                if (out.size() + arg.size() > limit) throw ParseError(kTooMany);
                out.insert(out.end(), arg.rbegin(), arg.rend());
                i -= 2;
                continue;
            }
        }
        out.push_back(t);
        checkLimit();
        --i;
    }
    std::reverse(out.begin(), out.end());
    return out;
}

} // namespace

// Counting stops at the first gap: "#1#3" gives 1 because "#2" is absent, and "##1" gives 0
// because the pair is removed first.
int countMacroBodyArgs(std::string_view body) {
    std::string s;
    s.reserve(body.size());
    for (size_t i = 0; i < body.size(); ++i) {
        if (body[i] == '#' && i + 1 < body.size() && body[i + 1] == '#') {
            ++i;
            continue;
        }
        s.push_back(body[i]);
    }
    int n = 0;
    while (s.find(placeholder(n + 1)) != std::string::npos) ++n;
    return n;
}

// Keeps the raw source. getExpansion lexes it and counts its arguments at each use, so numArgs
// stays 0 here.
MacroDefinition MacroDefinition::makeText(std::string source) {
    MacroDefinition d;
    d.kind = Kind::text;
    d.text = std::move(source);
    return d;
}

MacroDefinition MacroDefinition::makeTokens(TokenList body, int numArgs,
                                            std::optional<std::vector<std::vector<std::string>>> delimiters) {
    MacroDefinition d;
    d.kind = Kind::tokens;
    d.tokens = std::make_shared<const TokenList>(std::move(body));
    d.numArgs = numArgs;
    if (delimiters) d.delimiters = std::make_shared<const std::vector<std::vector<std::string>>>(std::move(*delimiters));
    return d;
}

MacroDefinition MacroDefinition::makeFunction(MacroCallback cb) {
    MacroDefinition d;
    d.kind = Kind::function;
    d.callback = cb;
    return d;
}

// ---- namespace ----

const MacroDefinition* MacroNamespace::get(const std::string& name) const {
    // A cheap way out for names whose first byte begins no macro. It relies on set and setGlobal
    // recording every new name; endGroup leaves the bytes in place, which at worst costs a lookup.
    if (!firstBytes_.mayContain(name)) return nullptr;
    if (!current_.empty()) {
        auto it = current_.find(name);
        if (it != current_.end()) return &it->second;
    }
    auto it = builtins_->find(name);
    return it != builtins_->end() ? &it->second : nullptr;
}

bool MacroNamespace::hasLocalOrBuiltin(const std::string& name) const {
    return current_.count(name) > 0 || builtins_->count(name) > 0;
}

void MacroNamespace::set(const std::string& name, MacroDefinition def) {
    firstBytes_.insert(name);
    if (!groupStack_.empty()) {
        auto& frame = groupStack_.back();
        // Only the first change within a group saves the old value. If \foo is A outside and is
        // set to B and then C inside, the frame keeps A, and endGroup restores A.
        if (!frame.count(name)) {
            auto it = current_.find(name);
            if (it != current_.end()) frame.emplace(name, it->second);
            else frame.emplace(name, std::nullopt);
        }
    }
    current_[name] = std::move(def);
}

void MacroNamespace::setGlobal(const std::string& name, MacroDefinition def) {
    firstBytes_.insert(name);
    // Dropping the saved values from every open frame keeps the groups from undoing this
    // definition when they close.
    for (auto& frame : groupStack_) frame.erase(name);
    current_[name] = std::move(def);
}

void MacroNamespace::endGroup() {
    // A surplus endGroup is ignored.
    if (groupStack_.empty()) return;
    auto frame = std::move(groupStack_.back());
    groupStack_.pop_back();
    for (auto& [name, value] : frame) {
        if (value) current_[name] = std::move(*value);
        else current_.erase(name);
    }
}

// ---- expander ----

bool isImplicitCommand(std::string_view name) {
    return name == "^" || name == "_" || name == "\\limits" || name == "\\nolimits";
}

MacroExpander::MacroExpander(std::string_view input, Mode m)
    : mode(m), lexer_(input), macros_(&builtinMacroTable(), builtinMacroFirstBytes()) {
    const uintptr_t low = currentThreadStackLow();
    // The floor lies 0x18000 (98304) bytes above the low end of the thread's stack. Zero means the
    // end is unknown and turns off the check in expandOnce.
    stackFloor_ = low ? low + 0x18000 : 0;
}

// The reference points into stack_, so a push or pop can invalidate it. Callers that change the
// stack copy the token first.
const Token& MacroExpander::future() {
    if (stack_.empty()) stack_.push_back(lexer_.lex());
    return stack_.back();
}

Token MacroExpander::popToken() {
    future();
    Token t = std::move(stack_.back());
    stack_.pop_back();
    return t;
}

std::optional<Token> MacroExpander::popTokenBeforeEnd() {
    if (future().isEOF()) return std::nullopt;
    return popToken();
}

void MacroExpander::pushToken(Token t) { stack_.push_back(std::move(t)); }

void MacroExpander::pushTokens(const TokenList& list) { stack_.insert(stack_.end(), list.begin(), list.end()); }

void MacroExpander::consumeSpaces() {
    while (future().text == " ") stack_.pop_back();
}

void MacroExpander::countExpansion() {
    // The 1000th expansion still passes; the 1001st throws.
    if (++expansionCount_ > maxExpand) throw ParseError(kTooMany);
}

void MacroExpander::chargeArgumentToken() {
    if (++argumentTokens_ > maxArgumentTokens) throw ParseError(kTooMany);
}

void MacroExpander::chargeTokens(size_t n) {
    expandedTokens_ += static_cast<int64_t>(n);
    if (expandedTokens_ > maxExpandedTokens) throw ParseError(kTooMany);
}

// Returns true if the next token was replaced, even by nothing, and false if it remains in place.
// With expandableOnly, a command that is defined nowhere throws instead of being left for the
// caller.
bool MacroExpander::expandOnce(bool expandableOnly) {
    // Look at the next token in place: most tokens are no macro and stay where they are.
    {
        const Token& next = future();
        if (next.noexpand) return false;
        if (!macros_.get(next.text) && !(expandableOnly && next.isCommand())) return false;
    }
    // Popping invalidates the reference used above, which is why that reference has its own scope
    // and the macro is looked up again by the popped copy.
    Token t = popToken();
    const MacroDefinition* def = macros_.get(t.text);
    if (def && def->kind == MacroDefinition::Kind::function) {
        countExpansion();
        // Copied before the call, because def points into the namespace and the callback can
        // change that through the expander.
        const MacroCallback cb = def->callback;
        // The counter has already gone up when either limit is found exceeded, so this path must
        // lower it again, as the normal return and the catch block do.
        if (++expansionDepth_ > maxExpansionDepth ||
            (stackFloor_ && approximateStackPointer() <= stackFloor_)) {
            --expansionDepth_;
            throw ParseError::recursionLimitExceeded();
        }
        TokenList result;
        try {
            result = cb(*this);
        } catch (...) {
            --expansionDepth_;
            throw;
        }
        --expansionDepth_;
        chargeTokens(result.size());
        pushTokens(result);
        return true;
    }
    auto expansion = getExpansion(def, t.text);
    if (!expansion) {
        if (expandableOnly && t.isCommand() && !isDefined(t.text))
            throw ParseError("Undefined control sequence: " + t.text, &t);
        pushToken(std::move(t));
        return false;
    }
    countExpansion();
    // A macro without parameters can still have delimiters that must follow its name. They are
    // consumed here, and the body is then pushed by the code at the end.
    if (expansion->numArgs > 0 || expansion->delimiters) {
        auto args = consumeArgs(expansion->numArgs, expansion->delimiters.get());
        if (expansion->numArgs > 0) {
            // The result can be far larger than the body: build it only within the budget.
            const auto remaining = static_cast<size_t>(std::max<int64_t>(0, maxExpandedTokens - expandedTokens_));
            TokenList body = substituteArgs(*expansion->tokens, args, remaining);
            chargeTokens(body.size());
            pushTokens(body);
            return true;
        }
    }
    chargeTokens(expansion->tokens->size());
    pushTokens(*expansion->tokens);
    return true;
}

Token MacroExpander::expandNextToken() {
    while (expandOnce(false)) {
    }
    // The loop has ended, so the next token is one that does not expand further.
    Token t = popToken();
    if (t.treatAsRelax) t.text = "\\relax";
    return t;
}

TokenList MacroExpander::expandTokens(const TokenList& list) {
    TokenList saved;
    // The pending tokens are set aside so that the list is expanded on a stack of its own; they
    // are swapped back on the normal path and on an exception.
    saved.swap(stack_);
    stack_ = list;
    TokenList out;
    try {
        while (!stack_.empty()) {
            if (expandOnce(false)) continue;
            Token t = popToken();
            if (t.isEOF()) break;
            // Must come before treatAsRelax is cleared, since it reads that flag: a token marked
            // both ways leaves without noexpand.
            t.noexpand = t.noexpand && !t.treatAsRelax;
            t.treatAsRelax = false;
            out.push_back(std::move(t));
            chargeTokens(1);
        }
    } catch (...) {
        stack_.swap(saved);
        throw;
    }
    std::reverse(out.begin(), out.end());
    stack_.swap(saved);
    return out;
}

// Without delimiters this skips spaces and takes one token or one balanced group. With them it
// reads up to the delimiter sequence outside braces: for "]", the input a{]}b] gives a{]}b,
// because the inner bracket is at depth 1.
ConsumedArg MacroExpander::consumeArg(const std::vector<std::string>* delims) {
    const bool delimited = delims && !delims->empty();
    if (!delimited) consumeSpaces();
    Token start = future();
    int depth = 0;
    size_t match = 0;
    TokenList list;
    Token end;
    for (;;) {
        list.push_back(popToken());
        chargeArgumentToken();
        const Token& t = list.back();
        if (t.text == "{") {
            ++depth;
        } else if (t.text == "}") {
            if (depth == 0) throw ParseError("Extra }", &t);
            --depth;
        } else if (t.isEOF()) {
            throw ParseError("Unexpected end of input in a macro argument", &t);
        }
        if (!delimited) {
            if (depth == 0) {
                end = t;
                break;
            }
            continue;
        }
        const std::string& want = (*delims)[match];
        // An opening brace has already raised depth to 1 by the time it is compared, so a
        // delimiter that is itself "{" has to be accepted there.
        if ((depth == 0 || (depth == 1 && want == "{")) && t.text == want) {
            ++match;
            if (match == delims->size()) {
                end = t;
                // The delimiter tokens were collected along with the argument and are cut off its
                // end.
                list.resize(list.size() - delims->size());
                break;
            }
        } else {
            match = 0;
        }
    }
    // Removes the enclosing braces: {ab} gives ab, and {} gives an empty list, where the inner
    // test avoids erasing from nothing.
    if (start.text == "{" && !list.empty() && list.back().text == "}") {
        list.pop_back();
        if (!list.empty()) list.erase(list.begin());
    }
    std::reverse(list.begin(), list.end());
    return ConsumedArg{std::move(list), std::move(start), std::move(end)};
}

std::vector<TokenList> MacroExpander::consumeArgs(int numArgs, const std::vector<std::vector<std::string>>* delimiters) {
    if (delimiters) {
        // Entry 0 holds the tokens before the first argument and entry i + 1 those that close
        // argument i, so two arguments need three entries.
        if (delimiters->size() != static_cast<size_t>(numArgs) + 1)
            throw ParseError("The length of delimiters doesn't match the number of args!");
        for (const auto& want : (*delimiters)[0]) {
            Token tok = popToken();
            if (tok.text != want) throw ParseError("Use of the macro doesn't match its definition", &tok);
        }
    }
    std::vector<TokenList> args;
    args.reserve(numArgs);
    for (int i = 0; i < numArgs; ++i)
        args.push_back(consumeArg(delimiters ? &(*delimiters)[i + 1] : nullptr).tokens);
    return args;
}

std::optional<Token> MacroExpander::scanArgument(bool isOptional) {
    Token start;
    ConsumedArg arg;
    if (isOptional) {
        consumeSpaces();
        if (future().text != "[") return std::nullopt;
        start = popToken();
        static const std::vector<std::string> close{"]"};
        arg = consumeArg(&close);
    } else {
        arg = consumeArg(nullptr);
        start = arg.start;
    }
    // The end marker goes in first and so lies beneath the argument: whoever reads the argument
    // meets EOF right after its last token, before the rest of the input.
    pushToken(Token("EOF", arg.end.loc));
    stack_.insert(stack_.end(), std::make_move_iterator(arg.tokens.begin()), std::make_move_iterator(arg.tokens.end()));
    return start.range(arg.end, "");
}

std::optional<MacroExpansion> MacroExpander::getExpansion(const MacroDefinition* def, const std::string& name) {
    if (!def) return std::nullopt;
    if (!name.empty() && name[0] != '\\') {
        const auto lead = static_cast<unsigned char>(name[0]);
        // Derives the UTF-8 length from the lead byte, so the category check applies to names of
        // exactly one character. A lead byte of 0xC3 means two bytes; "ab" has length 1 by its
        // lead byte but size 2, and skips the check.
        const size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (len == name.size()) {
            const auto code = lexer_.catcode(firstScalar(name));
            // Any category code other than 0 and 13 stops the character from expanding, even
            // though a macro of that name exists.
            if (code != 0 && code != 13) return std::nullopt;
        }
    }
    switch (def->kind) {
    case MacroDefinition::Kind::tokens:
        return MacroExpansion{def->tokens, def->numArgs, def->delimiters};
    case MacroDefinition::Kind::text: {
        const int n = countMacroBodyArgs(def->text);
        return MacroExpansion{std::make_shared<const TokenList>(lexStringToStackTokens(def->text)), n, nullptr};
    }
    case MacroDefinition::Kind::function:
        // expandOnce runs callbacks itself before it gets here, so this empty body serves direct
        // callers, who learn that the name does have an expansion.
        return MacroExpansion{std::make_shared<const TokenList>(), 0, nullptr};
    }
    return std::nullopt;
}

bool MacroExpander::isDefined(const std::string& name) const {
    return macros_.hasLocalOrBuiltin(name) || Functions::registry().count(name) > 0 ||
           SymbolInfo::groupOf(name, Mode::math) || SymbolInfo::groupOf(name, Mode::text) ||
           isImplicitCommand(name);
}

bool MacroExpander::isExpandable(const std::string& name) const {
    // Macros are asked first, so a macro named like a primitive function counts as expandable.
    if (macros_.get(name)) return true;
    const auto* entry = Functions::find(name);
    return entry && !entry->primitive;
}

TokenList MacroExpander::lexStringToStackTokens(std::string_view text) {
    Lexer lexer(text);
    TokenList out;
    while (auto t = lexer.next()) out.push_back(std::move(*t));
    // For "ab" the result is b, a, so that a is read first once the list is on the stack.
    std::reverse(out.begin(), out.end());
    return out;
}

} // namespace vandrel
