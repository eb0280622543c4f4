/*
 * Splits source text into runs of token classes with a hand-written scan, then paints the runs
 * from a theme table. highlight settles on a language name, tokenize finds the grammar for it and
 * runs a one-shot Lexer, and highlight fills in the colours afterwards. The Lexer follows one of
 * two paths: markup for tag languages, and code for the rest, where the grammar's fields switch
 * single rules on or off. Both paths pass their pieces to emit in text order, so the runs cover
 * the input from start to end without gaps.
 */
#include "Rendering/SyntaxHighlighter.h"

#include "Rendering/SyntaxGrammar.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

namespace brindle {

namespace {

using Mode = SyntaxGrammar::Mode;

// Bytes from 0x80 up count as identifier parts, so a UTF-8 letter such as "é" (C3 A9) stays in one
// piece. Other non-ASCII characters join words in the same way.
bool isIdentStart(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (static_cast<unsigned char>(c) >= 0x80);
}
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// pos must not exceed s.size(): the subtraction is unsigned and would wrap. An empty p never
// matches, so a blank delimiter in a grammar cannot match everywhere.
bool startsWith(std::string_view s, std::size_t pos, std::string_view p) {
    return !p.empty() && s.size() - pos >= p.size() && s.compare(pos, p.size(), p) == 0;
}

// Only the word is folded, and only its ASCII letters, so a case-insensitive grammar has to list
// its words in lower-case.
bool contains(const std::vector<std::string_view>& list, std::string_view word, bool caseInsensitive) {
    if (!caseInsensitive) return std::find(list.begin(), list.end(), word) != list.end();
    std::string lower(word);
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return std::find(list.begin(), list.end(), lower) != list.end();
}

// The match is exact and case-sensitive. If two grammars carried the same name, the earlier one
// would be used.
const SyntaxGrammar* findGrammar(std::string_view name) {
    for (const auto& g : syntaxGrammars())
        if (std::find(g.names.begin(), g.names.end(), name) != g.names.end()) return &g;
    return nullptr;
}

// Holds a reference to the grammar and a view of the text, so both must outlive it. run moves the
// result out, which makes a Lexer good for one call.
class Lexer {
public:
    Lexer(const SyntaxGrammar& g, std::string_view s) : g_(g), s_(s) {}

    std::vector<StyledRun> run() {
        if (g_.mode == Mode::markup) markup();
        else code();
        return std::move(runs_);
    }

private:
    // Drops empty ranges and extends the last run when the new one touches it with the same class.
    // In "x <b>" the text at 0-2 and the "<" at 2 become one plain run of length 3. The colour
    // stays empty until highlight sets it.
    void emit(std::size_t start, std::size_t end, TokenClass cls) {
        if (end <= start) return;
        if (!runs_.empty() && runs_.back().tokenClass == cls && runs_.back().start + runs_.back().length == start) {
            runs_.back().length += end - start;
            return;
        }
        runs_.push_back(StyledRun{start, end - start, cls, std::nullopt});
    }

    std::size_t lineEnd(std::size_t p) const {
        const auto nl = s_.find('\n', p);
        return nl == std::string_view::npos ? s_.size() : nl;
    }

    // A quoted string from p (at the delimiter); returns its end.
    std::size_t quoted(std::size_t p) const {
        const char q = s_[p];
        // Has to come before the ordinary quote scan, which would read the first two of three
        // quotes as an empty string. With no closing triple the string runs to the end of the
        // text.
        if (g_.tripleQuotes && (q == '"' || q == '\'') && startsWith(s_, p, std::string(3, q))) {
            const auto close = s_.find(std::string(3, q), p + 3);
            return close == std::string_view::npos ? s_.size() : close + 3;
        }
        const bool multiline = q == '`' && g_.multilineQuote;
        std::size_t i = p + 1;
        while (i < s_.size()) {
            const char c = s_[i];
            // Skipping two bytes keeps an escaped quote from closing the string. A backslash as
            // the last byte puts i past the end, which the loop condition and the final return
            // both absorb.
            if (c == '\\' && g_.mode != Mode::css) {
                i += 2;
                continue;
            }
            if (c == q) return i + 1;
            // An unclosed single-line string ends before the newline, so a stray quote colours no
            // more than the rest of its line.
            if (c == '\n' && !multiline) return i;
            ++i;
        }
        return s_.size();
    }

    std::size_t number(std::size_t p) const {
        std::size_t i = p;
        if (startsWith(s_, i, "0x") || startsWith(s_, i, "0X") || startsWith(s_, i, "0b") || startsWith(s_, i, "0o")) i += 2;
        while (i < s_.size()) {
            const char c = s_[i];
            // Taking every identifier character covers hex digits, suffixes and "_" separators
            // without rules of their own: "10px" is one number. A sign is taken only after an
            // exponent letter, so "1e-5" is whole while "0x1e-5" stops after "0x1e".
            if (isIdentChar(c) || c == '.') {
                // A dot belongs to the number only when a digit follows: "1.5" is one token, but
                // "1..5" and "1.foo" both stop after the "1".
                if (c == '.' && (i + 1 >= s_.size() || !isDigit(s_[i + 1]))) break;
                ++i;
            } else if ((c == '+' || c == '-') && (s_[i - 1] == 'e' || s_[i - 1] == 'E') && !startsWith(s_, p, "0x")) {
                ++i;
            } else {
                break;
            }
        }
        return i;
    }

    bool atLineStart(std::size_t p) const {
        std::size_t i = p;
        while (i > 0 && (s_[i - 1] == ' ' || s_[i - 1] == '\t')) --i;
        return i == 0 || s_[i - 1] == '\n';
    }

    // The next non-blank character after p on the same line, or 0.
    char nextVisible(std::size_t p) const {
        while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t')) ++p;
        return p < s_.size() ? s_[p] : 0;
    }

    // Rules are tried in a fixed order and the first match wins. Comments come before quotes, so a
    // quote inside a comment opens nothing; strings are consumed whole, so "//" inside one is not
    // a comment. Unmatched text gathers behind plainStart until the next token flushes it. A new
    // rule must leave end greater than i, or the loop would stop advancing.
    void code() {
        std::size_t i = 0, plainStart = 0;
        auto flushPlain = [&](std::size_t upTo) { emit(plainStart, upTo, TokenClass::plain); };
        while (i < s_.size()) {
            const char c = s_[i];
            std::size_t end = 0;
            TokenClass cls = TokenClass::plain;
            bool matched = false;
            for (auto lc : g_.lineComments) {
                if (!startsWith(s_, i, lc)) continue;
                if (lc == "#" && g_.dollarVariables && i > 0 && s_[i - 1] == '$') continue; // "$#"
                end = lineEnd(i), cls = TokenClass::comment, matched = true;
                break;
            }
            if (!matched && !g_.blockOpen.empty() && startsWith(s_, i, g_.blockOpen)) {
                const auto close = s_.find(g_.blockClose, i + g_.blockOpen.size());
                end = close == std::string_view::npos ? s_.size() : close + g_.blockClose.size();
                cls = TokenClass::comment, matched = true;
            }
            if (!matched && g_.preprocessor && c == '#' && atLineStart(i)) {
                end = lineEnd(i), cls = TokenClass::meta, matched = true;
            }
            if (!matched && c != 0 && g_.quotes.find(c) != std::string_view::npos) {
                end = quoted(i), matched = true;
                cls = TokenClass::string;
                // A quoted string followed by a colon is a key: in {"a": "b"} the first string
                // becomes an attribute and the second stays a string.
                if ((g_.mode == Mode::json || g_.mode == Mode::yaml) && nextVisible(end) == ':') cls = TokenClass::attribute;
            }
            if (!matched && isDigit(c) && (i == 0 || !isIdentChar(s_[i - 1]))) {
                end = number(i), cls = TokenClass::number, matched = true;
            }
            if (!matched && g_.mode == Mode::css && c == '#' && i + 1 < s_.size() && std::isxdigit(static_cast<unsigned char>(s_[i + 1]))) {
                end = i + 1;
                while (end < s_.size() && isIdentChar(s_[end])) ++end;
                cls = TokenClass::number, matched = true;
            }
            if (!matched && g_.decorators && c == '@' && i + 1 < s_.size() && isIdentStart(s_[i + 1])) {
                end = i + 1;
                while (end < s_.size() && (isIdentChar(s_[end]) || s_[end] == '.')) ++end;
                cls = TokenClass::meta, matched = true;
            }
            if (!matched && g_.mode == Mode::css && c == '@' && i + 1 < s_.size() && isIdentStart(s_[i + 1])) {
                end = i + 1;
                while (end < s_.size() && (isIdentChar(s_[end]) || s_[end] == '-')) ++end;
                cls = TokenClass::keyword, matched = true;
            }
            if (!matched && g_.dollarVariables && c == '$' && i + 1 < s_.size()) {
                end = i + 1;
                if (s_[end] == '{') {
                    // The closing brace may be on a later line; without one the variable ends with
                    // the current line.
                    const auto close = s_.find('}', end);
                    end = close == std::string_view::npos ? lineEnd(i) : close + 1;
                } else {
                    while (end < s_.size() && isIdentChar(s_[end])) ++end;
                    // Reached with end still at i + 1 only when no name followed the "$", so "$?"
                    // takes one special character. A lone "$" gains nothing here and stays plain.
                    if (end == i + 1 && end < s_.size() && std::strchr("#?@*!$0123456789", s_[end])) ++end;
                }
                if (end > i + 1) cls = TokenClass::variable, matched = true;
            }
            if (!matched && isIdentStart(c) && (i == 0 || !isIdentChar(s_[i - 1]))) {
                end = i;
                while (end < s_.size() && (isIdentChar(s_[end]) || (g_.mode == Mode::css && s_[end] == '-'))) ++end;
                // Method names such as "empty?" keep their last character. Testing names[0] rather
                // than the requested word makes this hold for the grammar's aliases too.
                if (end < s_.size() && (s_[end] == '!' || s_[end] == '?') && g_.names[0] == "ruby") ++end;
                cls = classify(s_.substr(i, end - i), end);
                matched = true;
            }
            if (!matched) {
                // UTF-8 continuation bytes (10xxxxxx) are passed together with the byte before
                // them, so no token starts on one.
                i += 1;
                while (i < s_.size() && (static_cast<unsigned char>(s_[i]) & 0xC0) == 0x80) ++i;
                continue;
            }
            flushPlain(i);
            emit(i, end, cls);
            i = plainStart = end;
        }
        flushPlain(s_.size());
    }

    // The order settles words that fit several classes. A YAML key is recognised before the word
    // lists, so the "true" in "true: 1" is an attribute, and a literal beats a keyword. A title
    // needs the "(" directly after the word: "foo(" qualifies, "foo (" stays plain. word must not
    // be empty, because word[0] is read.
    TokenClass classify(std::string_view word, std::size_t end) const {
        const bool ci = g_.caseInsensitive;
        if (g_.mode == Mode::css) return nextVisible(end) == ':' ? TokenClass::attribute : TokenClass::plain;
        if (g_.mode == Mode::yaml && nextVisible(end) == ':') return TokenClass::attribute;
        if (contains(g_.literals, word, ci)) return TokenClass::literal;
        if (contains(g_.keywords, word, ci)) return TokenClass::keyword;
        if (contains(g_.builtIns, word, ci)) return TokenClass::builtIn;
        if (g_.capitalizedTypes && word[0] >= 'A' && word[0] <= 'Z') return TokenClass::builtIn;
        if (g_.mode == Mode::code && !g_.keywords.empty() && end < s_.size() && s_[end] == '(') return TokenClass::title;
        return TokenClass::plain;
    }

    void markup() {
        std::size_t i = 0, plainStart = 0;
        while (i < s_.size()) {
            if (s_[i] != '<') {
                ++i;
                continue;
            }
            emit(plainStart, i, TokenClass::plain);
            // Must be tested before "<!", which is a prefix of it; otherwise a comment would end
            // at its first ">".
            if (startsWith(s_, i, "<!--")) {
                const auto close = s_.find("-->", i + 4);
                const std::size_t end = close == std::string_view::npos ? s_.size() : close + 3;
                emit(i, end, TokenClass::comment);
                i = plainStart = end;
                continue;
            }
            if (startsWith(s_, i, "<!") || startsWith(s_, i, "<?")) {
                const auto close = s_.find('>', i);
                const std::size_t end = close == std::string_view::npos ? s_.size() : close + 1;
                emit(i, end, TokenClass::meta);
                i = plainStart = end;
                continue;
            }
            // a tag: name, then attributes and values until ">"
            std::size_t p = i + 1;
            if (p < s_.size() && s_[p] == '/') ++p;
            std::size_t nameEnd = p;
            while (nameEnd < s_.size() && (isIdentChar(s_[nameEnd]) || s_[nameEnd] == '-' || s_[nameEnd] == ':')) ++nameEnd;
            // No name follows, as in "a < b": only the "<" is consumed, and scanning resumes right
            // behind it.
            if (nameEnd == p) {
                emit(i, i + 1, TokenClass::plain);
                i = plainStart = i + 1;
                continue;
            }
            emit(i, p, TokenClass::plain);
            emit(p, nameEnd, TokenClass::tag);
            p = nameEnd;
            std::size_t attrPlain = p;
            // Quoted values are jumped over whole, so the ">" in title="a>b" does not end the tag.
            // Blanks, "=" and "/" collect behind attrPlain and are emitted as plain before the
            // next attribute or value.
            while (p < s_.size() && s_[p] != '>') {
                const char c = s_[p];
                if (c == '"' || c == '\'') {
                    const auto close = s_.find(c, p + 1);
                    const std::size_t end = close == std::string_view::npos ? s_.size() : close + 1;
                    emit(attrPlain, p, TokenClass::plain);
                    emit(p, end, TokenClass::string);
                    p = attrPlain = end;
                } else if (isIdentStart(c)) {
                    std::size_t end = p;
                    while (end < s_.size() && (isIdentChar(s_[end]) || s_[end] == '-' || s_[end] == ':')) ++end;
                    emit(attrPlain, p, TokenClass::plain);
                    emit(p, end, TokenClass::attribute);
                    p = attrPlain = end;
                } else {
                    ++p;
                }
            }
            // A tag cut off by the end of the text has no ">" to step over.
            if (p < s_.size()) ++p; // the ">"
            emit(attrPlain, p, TokenClass::plain);
            // script and style bodies are shown plain up to their closing tag
            i = plainStart = p;
        }
        emit(plainStart, s_.size(), TokenClass::plain);
    }

    const SyntaxGrammar& g_;
    std::string_view s_;
    std::vector<StyledRun> runs_;
};

struct Theme {
    std::string_view name;
    // Indexed by the numeric value of the class, so the entries must follow the enumerator order,
    // and a new class needs a colour in every theme.
    std::array<Rgb, 12> colors; // by TokenClass
};

// Splits 0xRRGGBB into bytes: 0xAA0D91 gives AA, 0D and 91. The shift binds tighter than "&", so
// the middle byte needs no parentheses.
constexpr Rgb hex(unsigned v) { return Rgb{std::uint8_t(v >> 16), std::uint8_t(v >> 8 & 255), std::uint8_t(v & 255)}; }

const std::array<Theme, 2>& themes() {
    static const std::array<Theme, 2> t{{
        {"xcode",
         {hex(0x000000), hex(0xAA0D91), hex(0x5C2699), hex(0xAA0D91), hex(0x1C00CF), hex(0xC41A16), hex(0x007400),
          hex(0x643820), hex(0xAA0D91), hex(0x836C28), hex(0x3F6E74), hex(0x1C00CF)}},
        {"atom-one-dark",
         {hex(0xABB2BF), hex(0xC678DD), hex(0xE6C07B), hex(0x56B6C2), hex(0xD19A66), hex(0x98C379), hex(0x5C6370),
          hex(0x61AEEF), hex(0xE06C75), hex(0xD19A66), hex(0xE06C75), hex(0x61AEEF)}},
    }};
    return t;
}

} // namespace

// The constructor is private, which rules out std::make_unique here.
std::unique_ptr<SyntaxHighlighter> SyntaxHighlighter::create() {
    return std::unique_ptr<SyntaxHighlighter>(new SyntaxHighlighter());
}

bool SyntaxHighlighter::setTheme(std::string_view name) {
    for (const auto& t : themes())
        if (t.name == name) {
            theme_ = std::string(name);
            return true;
        }
    // An unknown name leaves the current theme in place.
    return false;
}

std::optional<std::vector<StyledRun>> SyntaxHighlighter::tokenize(std::string_view code, std::string_view language) {
    const SyntaxGrammar* g = findGrammar(language);
    if (!g) return std::nullopt;
    return Lexer(*g, code).run();
}

// Each signal earns 2 points per hit with at most 5 hits counted, so one frequent signal adds no
// more than 10. Only the first 4096 bytes are searched. The comparison is strict: on a tie the
// earlier grammar stays, and a score of 0 never wins.
std::string SyntaxHighlighter::guessLanguage(std::string_view code) {
    const SyntaxGrammar* best = nullptr;
    int bestScore = 0;
    const std::string_view sample = code.substr(0, 4096);
    for (const auto& g : syntaxGrammars()) {
        int score = 0;
        for (auto sig : g.signals) {
            std::size_t pos = 0;
            int hits = 0;
            while (hits < 5 && (pos = sample.find(sig, pos)) != std::string_view::npos) ++hits, pos += sig.size();
            score += hits * 2;
        }
        if (score > bestScore) best = &g, bestScore = score;
    }
    return best ? std::string(best->names.front()) : "plaintext";
}

std::vector<std::string> SyntaxHighlighter::languages() {
    std::vector<std::string> out;
    for (const auto& g : syntaxGrammars())
        for (auto n : g.names) out.emplace_back(n);
    return out;
}

std::optional<StyledText> SyntaxHighlighter::highlight(std::string_view code, std::optional<std::string_view> language) const {
    // A guessed name goes through the same lookup as a given one, so "plaintext" also needs a
    // grammar of that name to yield a result.
    const std::string name = language ? std::string(*language) : guessLanguage(code);
    auto runs = tokenize(code, name);
    if (!runs) return std::nullopt;
    const Theme* theme = &themes()[0];
    for (const auto& t : themes())
        if (t.name == theme_) theme = &t;
    // The token classes are final at this point; only the colour of each run changes, so a theme
    // never affects where runs begin or end.
    for (auto& r : *runs) r.color = theme->colors[static_cast<std::size_t>(r.tokenClass)];
    return StyledText{std::string(code), std::move(*runs)};
}

} // namespace brindle
