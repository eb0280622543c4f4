/*
 * Turns template source into a tree of Stmt and Expr nodes in two stages, without evaluating
 * anything. A Lexer normalises line endings, cuts the source into one flat vector of tokens and
 * settles whitespace control on the way, so the text it hands on is final. A Parser then walks
 * that vector by recursive descent, from statements through the operator levels down to literals.
 * Its rules share one cursor and one nesting counter, and a rule leaves the cursor on the first
 * token it did not consume. Both stages report a problem by throwing TemplateError with a template
 * line, so a caller gets a whole tree or none.
 */
#include "Tokenizers/Jinja/Parser.h"

#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <cstring>

namespace tokenizers::jinja {

namespace {

// One lexical unit. `s` holds the text, name, operator, decoded string or the digits of a number;
// `i` is meaningful for `integer` and `d` for `number`. Tokens own their strings, so they outlive
// the lexer and the source.
struct Token {
    enum Kind { text, varBegin, varEnd, blockBegin, blockEnd, name, string, integer, bigInteger, number, op, end } kind;
    std::string s;
    int64_t i = 0;
    double d = 0;
    int line = 0;
};

// Being noreturn lets a function such as parseStatement end with a call to this instead of a
// return value.
[[noreturn]] void syntaxError(int line, const std::string& what) {
    throw TemplateError("Chat template syntax error on line " + std::to_string(line) + ": " + what);
}

// Takes a plain char and compares it directly, so bytes above 127 need no cast and the locale has
// no say.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Splits the source into text and tag tokens. `line` moves with the source and not with the
// emitted text, so newlines removed by whitespace control still count in error messages.
class Lexer {
public:
    // Line endings ("\r\n", "\r", "\n") all become "\n" before anything else, in the text and in
    // string literals alike; one final line ending is dropped.
    explicit Lexer(std::string_view source) {
        normalized.reserve(source.size());
        for (size_t k = 0; k < source.size(); ++k) {
            if (source[k] != '\r') {
                normalized.push_back(source[k]);
                continue;
            }
            normalized.push_back('\n');
            // Skips the second half of a pair, so "a\r\nb\rc" becomes "a\nb\nc" and not
            // "a\n\nb\nc".
            if (k + 1 < source.size() && source[k + 1] == '\n') ++k;
        }
        if (!normalized.empty() && normalized.back() == '\n') normalized.pop_back();
        // Taken after the last change to `normalized`: a view keeps its own pointer and length, so
        // a later edit, or moving the lexer elsewhere, could leave it stale.
        src = normalized;
    }

    // Alternates between literal text and tags until the source is used up. Each round takes the
    // text before the next tag, strips it according to the tags on both sides, emits it, then
    // lexes the tag and moves `pos` past it. It moves the token vector out at the end, so it can
    // run once per lexer.
    std::vector<Token> run() {
        size_t pos = 0;
        // Carries a '-' at the end of one tag over to the text that follows it, which is read in
        // the next round.
        bool stripNext = false;
        while (pos < src.size()) {
            size_t at = findTag(pos);
            std::string text(src.substr(pos, (at == std::string_view::npos ? src.size() : at) - pos));
            if (stripNext) {
                size_t k = 0;
                while (k < text.size() && isSpace(text[k])) ++k;
                text.erase(0, k);
                // Cleared even when the text was empty, so in "{{ a -}}{{ b }} c" the '-' is used
                // up between the two tags and the space before "c" stays.
                stripNext = false;
            }
            if (at == std::string_view::npos) {
                emitText(std::move(text));
                break;
            }
            // In range, because findTag reports a brace only when another character follows it.
            char kind = src[at + 1];
            size_t p = at + 2;
            char mod = p < src.size() ? src[p] : 0;
            // A sign directly after the opener belongs to the tag and not to the expression:
            // "{{-3}}" strips the text before it and yields 3, while "{{ -3 }}" yields -3.
            if (mod == '-' || mod == '+') ++p;
            else mod = 0;
            if (mod == '-') {
                while (!text.empty() && isSpace(text.back())) text.pop_back();
            } else if (mod != '+' && kind != '{') {
                // lstrip_blocks: drop spaces and tabs between the line start and a block tag.
                size_t nl = text.rfind('\n');
                // Works on the text alone: for "a\n  {% if x %}" the text is "a\n  ", the newline
                // is at 1 and lineStart is 2, so the resize below leaves "a\n".
                size_t lineStart = nl == std::string::npos ? 0 : nl + 1;
                // Without a newline in the text, the source decides: the text starts a line if it
                // opens the template or follows a newline, including one that trimBlock has just
                // skipped. After "{{ a }}  " it does not, so those spaces stay.
                bool atLineStart = nl != std::string::npos || pos == 0 || src[pos - 1] == '\n';
                bool blank = true;
                for (size_t k = lineStart; k < text.size(); ++k)
                    if (text[k] != ' ' && text[k] != '\t') blank = false;
                if (atLineStart && blank) text.resize(lineStart);
            }
            // Counts in the source and not in `text`, whose newlines may already be stripped. It
            // also has to come before the tag is lexed, so that the tag's tokens get the right
            // line.
            line += countLines(src.substr(pos, at - pos));
            emitText(std::move(text));
            if (kind == '#') {
                size_t e = src.find("#}", p);
                if (e == std::string_view::npos) syntaxError(line, "unterminated comment");
                line += countLines(src.substr(p, e - p));
                // The test `e > p` keeps "{#-#}" from using its one '-' twice: there `p` is
                // already past the sign and equals `e`, so it strips before the comment and not
                // after it.
                stripNext = e > p && src[e - 1] == '-';
                pos = e + 2;
                pos = trimBlock(pos, e > p && src[e - 1] == '+');
                continue;
            }
            if (kind == '{') {
                out.push_back({Token::varBegin, "", 0, 0, line});
                // No trimBlock follows, so unlike after a block tag, a newline after "}}" stays in
                // the output.
                pos = lexExpression(p, "}}", stripNext);
                out.push_back({Token::varEnd, "", 0, 0, line});
                continue;
            }
            // Block tag; "raw" blocks are copied verbatim.
            size_t q = p;
            while (q < src.size() && isSpace(src[q])) ++q;
            // "{% raw %}" or "{% raw -%}" exactly; anything else in the tag is a syntax error.
            size_t close = std::string_view::npos;
            // The character after "raw" must not continue an identifier, so a tag starting with
            // "rawdata" is left to the normal lexer.
            if (src.substr(q, 3) == "raw" && (q + 3 >= src.size() || !(isalnum(static_cast<unsigned char>(src[q + 3])) || src[q + 3] == '_'))) {
                size_t r = q + 3;
                while (r < src.size() && isSpace(src[r])) ++r;
                if (r < src.size() && src[r] == '-') ++r;
                if (src.substr(r, 2) != "%}") syntaxError(line, "malformed raw tag");
                close = r;
            }
            if (close != std::string_view::npos) {
                bool rawStrip = close > q && src[close - 1] == '-';
                size_t bodyStart = close + 2; // trim_blocks; its newline is counted with the body below
                if (bodyStart < src.size() && src[bodyStart] == '\n') ++bodyStart;
                // Looks at one "{%" after another until one holds "endraw". Other tags on the way,
                // such as "{% if %}" or "{{ x }}", are passed over and remain plain text in the
                // body.
                size_t search = bodyStart;
                while (true) {
                    size_t e = src.find("{%", search);
                    if (e == std::string_view::npos) syntaxError(line, "raw block without endraw");
                    size_t k = e + 2;
                    bool endStrip = k < src.size() && src[k] == '-';
                    if (k < src.size() && (src[k] == '-' || src[k] == '+')) ++k;
                    while (k < src.size() && isSpace(src[k])) ++k;
                    // Matches the first six letters, then demands the end of the tag after
                    // optional spaces and '-', so "{% endrawx %}" is refused and not treated as
                    // body text.
                    if (src.substr(k, 6) == "endraw") {
                        k += 6;
                        while (k < src.size() && isSpace(src[k])) ++k;
                        bool tailStrip = k < src.size() && src[k] == '-';
                        if (tailStrip) ++k;
                        if (src.substr(k, 2) != "%}") syntaxError(line, "malformed endraw tag");
                        std::string body(src.substr(bodyStart, e - bodyStart));
                        // The body's two ends are stripped by different tags: its start by the '-'
                        // that closes the raw tag, its end by the '-' that opens the endraw tag.
                        if (rawStrip) {
                            size_t s = 0;
                            while (s < body.size() && isSpace(body[s])) ++s;
                            body.erase(0, s);
                        }
                        if (endStrip)
                            while (!body.empty() && isSpace(body.back())) body.pop_back();
                        // Covers the stretch from the word "raw" to the close of the endraw tag in
                        // one go, which includes the newline skipped at bodyStart. The one after
                        // endraw is left to trimBlock.
                        line += countLines(src.substr(q, k - q));
                        emitText(std::move(body));
                        stripNext = tailStrip;
                        pos = trimBlock(k + 2, false);
                        break;
                    }
                    search = e + 2;
                }
                continue;
            }
            out.push_back({Token::blockBegin, "", 0, 0, line});
            bool plusEnd = false;
            // May set both flags for what follows: '-' before the close strips all leading
            // whitespace of the next text, '+' keeps the newline that trimBlock would drop.
            pos = lexExpression(p, "%}", stripNext, &plusEnd);
            out.push_back({Token::blockEnd, "", 0, 0, line});
            pos = trimBlock(pos, plusEnd);
        }
        // The parser relies on this last token: it marks the end of input and guarantees that the
        // vector is not empty, which the clamping in peek and next needs.
        out.push_back({Token::end, "", 0, 0, line});
        return std::move(out);
    }

private:
    std::string normalized;
    // A view into `normalized`, valid as long as that string is left alone.
    std::string_view src;
    std::vector<Token> out;
    int line = 1;

    static int countLines(std::string_view s) {
        int n = 0;
        for (char c : s) n += c == '\n';
        return n;
    }

    // Finds the next "{{", "{%" or "{#" at or after `from`, or npos. A lone brace is plain text:
    // in "a { b {{ c" the first one is skipped and the second is reported. A brace as the very
    // last character cannot open a tag.
    size_t findTag(size_t from) const {
        while (true) {
            size_t at = src.find('{', from);
            if (at == std::string_view::npos || at + 1 >= src.size()) return std::string_view::npos;
            char c = src[at + 1];
            if (c == '{' || c == '%' || c == '#') return at;
            from = at + 1;
        }
    }

    // trim_blocks: one newline right after a block tag is dropped (but still counts as a line).
    size_t trimBlock(size_t pos, bool keep) {
        if (keep) return pos;
        if (pos < src.size() && src[pos] == '\n') {
            ++line;
            return pos + 1;
        }
        return pos;
    }

    // Joins text to a preceding text token, so the text on both sides of a comment becomes one
    // chunk, which keeps the line of its first part. Empty text is dropped and produces no token.
    void emitText(std::string text) {
        if (text.empty()) return;
        if (!out.empty() && out.back().kind == Token::text) out.back().s += text;
        else out.push_back({Token::text, std::move(text), 0, 0, line});
    }

    // Lexes the inside of a tag from `p`, appends its tokens and returns the position just past
    // the closer. The closer itself is not emitted; run adds varEnd or blockEnd. `plusEnd` is null
    // for "{{" tags, where "+}}" is accepted and has no effect.
    size_t lexExpression(size_t p, std::string_view close, bool& stripNext, bool* plusEnd = nullptr) {
        int depth = 0;
        while (true) {
            while (p < src.size() && isSpace(src[p])) {
                if (src[p] == '\n') ++line;
                ++p;
            }
            if (p >= src.size()) syntaxError(line, std::string("missing \"") + std::string(close) + "\"");
            // The closer counts only outside brackets. In "{{ {'a': {}} }}" the first "}}" is met
            // at depth 2 and read as two closing braces, which bring depth back to 0; the next
            // "}}" then ends the tag.
            if (depth == 0) {
                if (src.substr(p, close.size()) == close) return p + close.size();
                // A sign ends the tag only when the closer directly follows; in "a - b" it goes on
                // to become an operator. `p` is below the size here, so `p + 1` is at most the
                // size and substr cannot throw.
                if ((src[p] == '-' || src[p] == '+') && src.substr(p + 1, close.size()) == close) {
                    if (src[p] == '-') stripNext = true;
                    else if (plusEnd) *plusEnd = true;
                    return p + 1 + close.size();
                }
            }
            char c = src[p];
            // The cast matters: passing a negative char to isalpha is undefined behaviour, and
            // bytes of non-ASCII text are negative where char is signed.
            if (isalpha(static_cast<unsigned char>(c)) || c == '_') {
                size_t s = p;
                while (p < src.size() && (isalnum(static_cast<unsigned char>(src[p])) || src[p] == '_')) ++p;
                out.push_back({Token::name, std::string(src.substr(s, p - s)), 0, 0, line});
                continue;
            }
            if (isdigit(static_cast<unsigned char>(c))) {
                size_t s = p;
                bool isFloat = false;
                while (p < src.size() && (isdigit(static_cast<unsigned char>(src[p])) || src[p] == '_')) ++p;
                // The dot joins the number only if a digit follows, so in "1.x" it stays a
                // separate operator.
                if (p + 1 < src.size() && src[p] == '.' && isdigit(static_cast<unsigned char>(src[p + 1]))) {
                    isFloat = true;
                    ++p;
                    while (p < src.size() && isdigit(static_cast<unsigned char>(src[p]))) ++p;
                }
                // The exponent is tried with a separate index and accepted only once a digit is
                // seen. "2e3" is the float 2000, while "2em" gives the integer 2 followed by the
                // name "em".
                if (p < src.size() && (src[p] == 'e' || src[p] == 'E')) {
                    size_t k = p + 1;
                    if (k < src.size() && (src[k] == '+' || src[k] == '-')) ++k;
                    if (k < src.size() && isdigit(static_cast<unsigned char>(src[k]))) {
                        isFloat = true;
                        p = k;
                        while (p < src.size() && isdigit(static_cast<unsigned char>(src[p]))) ++p;
                    }
                }
                // Underscores are separators and must go before conversion, because strtod and
                // strtoll would stop at them: "1_000" becomes "1000".
                std::string num;
                for (size_t k = s; k < p; ++k)
                    if (src[k] != '_') num.push_back(src[k]);
                Token t{isFloat ? Token::number : Token::integer, num, 0, 0, line};
                if (isFloat) t.d = std::strtod(num.c_str(), nullptr);
                else {
                    // strtoll reports overflow through errno but does not clear it on success, so
                    // a value left by an earlier call would be misread. 9223372036854775807 still
                    // fits; one more sets ERANGE, and the token keeps its digits in `s`.
                    errno = 0;
                    t.i = std::strtoll(num.c_str(), nullptr, 10);
                    if (errno == ERANGE) t.kind = Token::bigInteger; // fails when evaluated
                }
                out.push_back(t);
                continue;
            }
            if (c == '"' || c == '\'') {
                // Braced initialisers are evaluated left to right, so `line` is read after
                // lexString has advanced it: a string that spans lines carries the line on which
                // it ends.
                out.push_back({Token::string, lexString(p), 0, 0, line});
                continue;
            }
            // The first match wins, so a two-character operator must stand before its own first
            // character. With "*" ahead of "**", a power would be lexed as two multiplications.
            static const char* ops[] = {"==", "!=", "<=", ">=", "//", "**", "+", "-", "*", "/", "%", "~", "<", ">",
                                        "=", "(", ")", "[", "]", "{", "}", ".", ",", ":", "|"};
            bool matched = false;
            for (const char* op : ops) {
                size_t n = std::strlen(op);
                if (src.substr(p, n) == op) {
                    std::string o(op);
                    if (o == "(" || o == "[" || o == "{") ++depth;
                    if (o == ")" || o == "]" || o == "}") --depth;
                    out.push_back({Token::op, o, 0, 0, line});
                    p += n;
                    matched = true;
                    break;
                }
            }
            if (!matched) syntaxError(line, std::string("unexpected character '") + c + "'");
        }
    }

    // Decodes a quoted string. `p` enters on the opening quote and leaves just past the closing
    // one. The other kind of quote is ordinary content, so "it's" needs no escape inside double
    // quotes.
    std::string lexString(size_t& p) {
        char q = src[p++];
        std::string s;
        while (true) {
            if (p >= src.size()) syntaxError(line, "unterminated string");
            char c = src[p++];
            if (c == q) break;
            if (c == '\n') ++line;
            if (c != '\\') {
                s.push_back(c);
                continue;
            }
            if (p >= src.size()) syntaxError(line, "unterminated string");
            char e = src[p++];
            switch (e) {
            case 'n': s.push_back('\n'); break;
            case 't': s.push_back('\t'); break;
            case 'r': s.push_back('\r'); break;
            case 'a': s.push_back('\a'); break;
            case 'b': s.push_back('\b'); break;
            case 'f': s.push_back('\f'); break;
            case 'v': s.push_back('\v'); break;
            case '\\': s.push_back('\\'); break;
            case '\'': s.push_back('\''); break;
            case '"': s.push_back('"'); break;
            case '\n': ++line; break; // an escaped line break continues the string
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                uint32_t v = uint32_t(e - '0');
                // Takes at most two more octal digits after the first. "\101" runs 1, then 1 * 8 +
                // 0 = 8, then 8 * 8 + 1 = 65, the letter A. A digit 8 or 9 ends the escape early.
                for (int k = 0; k < 2 && p < src.size() && src[p] >= '0' && src[p] <= '7'; ++k) v = v * 8 + uint32_t(src[p++] - '0');
                unicode::append(s, v);
                break;
            }
            case 'x':
            case 'u':
            case 'U': {
                int n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
                const char* what = e == 'x' ? "truncated \\xXX escape" : e == 'u' ? "truncated \\uXXXX escape" : "truncated \\UXXXXXXXX escape";
                uint32_t v = 0;
                // Demands exactly `n` digits: "\x41" gives 4 * 16 + 1 = 65. Reading past the end
                // yields 0, which is no hex digit and so raises the error. Eight digits fill 32
                // bits exactly, so `v` cannot wrap before the range check below.
                for (int k = 0; k < n; ++k) {
                    char h = p + size_t(k) < src.size() ? src[p + size_t(k)] : 0;
                    int d = isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
                    if (d < 0) syntaxError(line, what);
                    v = v * 16 + uint32_t(d);
                }
                p += size_t(n);
                // A lone surrogate has no UTF-8 form: refused rather than written as broken text.
                if (v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) syntaxError(line, "illegal Unicode character");
                unicode::append(s, v);
                break;
            }
            case 'N': {
                // Looks for the closing brace only if an opening one follows "\N"; otherwise it
                // counts as malformed. `p` is on the opening brace, so the limit of 128 allows
                // names of up to 127 characters, and a missing brace does not make a long stretch
                // of template the name.
                size_t close = p < src.size() && src[p] == '{' ? src.find('}', p) : std::string_view::npos;
                if (close == std::string_view::npos || close - p > 128) syntaxError(line, "malformed \\N character escape");
                char32_t cp = 0;
                if (!lookupCharacterName(src.substr(p + 1, close - p - 1), cp)) syntaxError(line, "unknown Unicode character name");
                unicode::append(s, cp);
                p = close + 1;
                break;
            }
            default: // unknown escapes stay as written
                // Keeps the backslash too, so "\d" remains two characters, which suits patterns
                // written inside templates.
                s.push_back('\\');
                s.push_back(e);
            }
        }
        return s;
    }
};

// Bounds the parser's own recursion, counted by Guard in bodies and expressions together. A pair
// of parentheses costs two, one in parseExpression and one in parsePrimary. Around a literal in a
// top-level "{{ }}", 48 pairs reach 1 + 2 * 49 = 99 and pass; 49 pairs reach 101 and are refused.
constexpr int maxNesting = 100;
// The deepest expression tree, counting the blocks and brackets around it. Chains of operators,
// filters, attributes and calls grow their trees in a loop rather than by nested calls, so they
// are measured as they grow: evaluating and freeing a tree walks it recursively, and a template
// of a million "|abs" would overflow the stack.
constexpr int maxExpressionDepth = 256;

// Builds the tree from the tokens. The cursor `i` only moves forward: choices are made by peeking
// at the current token or the one after it, so nothing is undone or parsed twice.
class Parser {
public:
    explicit Parser(std::vector<Token> tokens) : t(std::move(tokens)) {}

    std::shared_ptr<Template> parse() {
        auto tpl = std::make_shared<Template>();
        std::string endTag;
        // With no end words given, the body runs to the end token. A stray "{% endif %}" at this
        // level therefore reaches parseStatement and fails there as an unknown statement.
        tpl->body = parseBody({}, endTag);
        return tpl;
    }

private:
    std::vector<Token> t;
    size_t i = 0;
    int nesting = 0;

    // Counts one level of recursion for as long as it is in scope. Create it before descending in
    // any rule that can reach itself again; without it, a long run of "not" or "(" would exhaust
    // the stack.
    struct Guard {
        int& n;
        int line;
        Guard(int& n, int line) : n(n), line(line) {
            if (++n > maxNesting) syntaxError(line, "the template nests too deeply");
        }
        ~Guard() { --n; }
    };

    // Clamps to the last token, so looking ahead past the end returns the end token again.
    const Token& peek(size_t k = 0) const { return t[std::min(i + k, t.size() - 1)]; }
    // The reference stays valid while further rules run, because `t` is not modified after
    // construction. The binary operator loops depend on this when they parse the right operand.
    const Token& next() { return t[std::min(i++, t.size() - 1)]; }
    // Checks the kind as well as the text, so a string literal holding "(" is not taken for a
    // bracket.
    bool isOp(const char* o, size_t k = 0) const { return peek(k).kind == Token::op && peek(k).s == o; }
    bool isName(const char* n, size_t k = 0) const { return peek(k).kind == Token::name && peek(k).s == n; }
    void expectOp(const char* o) {
        if (!isOp(o)) syntaxError(peek().line, std::string("expected '") + o + "'");
        ++i;
    }
    std::string expectName() {
        if (peek().kind != Token::name) syntaxError(peek().line, "expected a name");
        return next().s;
    }
    void expectBlockEnd() {
        if (peek().kind != Token::blockEnd) syntaxError(peek().line, "expected end of tag");
        ++i;
    }

    // Parses statements until a block tag whose first word is in `ends`; stores that word.
    Body parseBody(std::initializer_list<const char*> ends, std::string& endTag) {
        // Shares the counter with expressions, so blocks and the brackets inside them draw on the
        // same limit.
        Guard g(nesting, peek().line);
        Body body;
        while (true) {
            const Token& tok = peek();
            if (tok.kind == Token::end) {
                // The message names the last entry of `ends`, so callers must put the real closing
                // tag there: {"elif", "else", "endif"} reports a missing endif.
                if (ends.size()) syntaxError(tok.line, std::string("missing end tag ({% ") + *(ends.end() - 1) + " %})");
                return body;
            }
            if (tok.kind == Token::text) {
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::textChunk;
                s->text = tok.s;
                s->line = tok.line;
                body.push_back(std::move(s));
                ++i;
                continue;
            }
            if (tok.kind == Token::varBegin) {
                ++i;
                auto s = std::make_unique<Stmt>();
                s->kind = Stmt::output;
                s->expr = parseExpression();
                s->line = s->expr->line;
                if (peek().kind != Token::varEnd) syntaxError(peek().line, "expected '}}'");
                ++i;
                body.push_back(std::move(s));
                continue;
            }
            if (tok.kind != Token::blockBegin) syntaxError(tok.line, "unexpected token");
            // The word after the tag opener decides whether this body ends, so it is peeked at
            // before anything is consumed.
            const Token& word = peek(1);
            if (word.kind != Token::name) syntaxError(word.line, "expected a statement name");
            for (const char* e : ends)
                if (word.s == e) {
                    endTag = word.s;
                    // Skips the opener and the word but not the rest of the tag. The caller still
                    // has to parse what follows, such as the condition of an elif, and then call
                    // expectBlockEnd.
                    i += 2;
                    return body;
                }
            i += 2;
            body.push_back(parseStatement(word.s, word.line));
        }
    }

    // Parses one statement whose opener and first word `w` are already consumed, and returns with
    // its last tag consumed as well. Bodies are read through parseBody, whose `endTag` tells which
    // of the allowed words stopped it.
    std::unique_ptr<Stmt> parseStatement(const std::string& w, int line) {
        auto s = std::make_unique<Stmt>();
        s->line = line;
        std::string endTag;
        if (w == "if") {
            s->kind = Stmt::ifs;
            ExprPtr cond = parseExpression();
            expectBlockEnd();
            while (true) {
                Body b = parseBody({"elif", "else", "endif"}, endTag);
                // Pairs the body with the condition read before it. This empties `cond`, and the
                // loop goes round again only after an elif has refilled it. "if a, elif b, else"
                // gives two branches and an elseBody.
                s->branches.emplace_back(std::move(cond), std::move(b));
                if (endTag == "elif") {
                    cond = parseExpression();
                    expectBlockEnd();
                    continue;
                }
                if (endTag == "else") {
                    expectBlockEnd();
                    s->elseBody = parseBody({"endif"}, endTag);
                }
                // Closes the endif tag on both paths: either parseBody stopped at endif directly,
                // or the else body did.
                expectBlockEnd();
                break;
            }
            return s;
        }
        if (w == "for") {
            s->kind = Stmt::fors;
            parseTargetNames(s->names);
            if (!isName("in")) syntaxError(peek().line, "expected 'in' in for loop");
            ++i;
            // Stops before a trailing "if", which a full expression would swallow as a
            // conditional; in "for x in xs if x" that word starts the loop filter.
            s->expr = parseTernaryFree();
            if (isName("if")) {
                ++i;
                s->cond = parseTernaryFree();
            }
            if (isName("recursive")) {
                ++i;
                s->recursive = true;
            }
            expectBlockEnd();
            s->body = parseBody({"else", "endfor"}, endTag);
            if (endTag == "else") {
                expectBlockEnd();
                s->elseBody = parseBody({"endfor"}, endTag);
            }
            expectBlockEnd();
            return s;
        }
        // Handles a parenthesised target list. This form has no block variant, so the "=" is
        // required.
        if (w == "set" && isOp("(")) {
            parseTargetNames(s->names);
            expectOp("=");
            s->kind = Stmt::set;
            s->expr = parseTuple();
            expectBlockEnd();
            return s;
        }
        if (w == "set") {
            std::string first = expectName();
            if (isOp(".")) {
                ++i;
                // "set ns.x = 1" stores an attribute node over the variable `ns` in `target` and
                // leaves `names` empty. Plain targets do the reverse, so exactly one of the two is
                // filled.
                auto target = std::make_unique<Expr>();
                target->kind = Expr::attr;
                target->line = line;
                auto obj = std::make_unique<Expr>();
                obj->kind = Expr::variable;
                obj->name = first;
                target->args.push_back(std::move(obj));
                target->name = expectName();
                s->target = std::move(target);
            } else {
                s->names.push_back(first);
                while (isOp(",")) {
                    ++i;
                    s->names.push_back(expectName());
                }
            }
            if (isOp("=")) {
                ++i;
                s->kind = Stmt::set;
                s->expr = parseTuple();
                expectBlockEnd();
                return s;
            }
            // Without "=" the value is the text of a body, and one text cannot be spread over "a,
            // b". An attribute target passes this check, because it leaves `names` empty.
            if (s->names.size() > 1) syntaxError(line, "block set needs one name");
            s->kind = Stmt::setBlock;
            while (isOp("|")) {
                ++i;
                s->filters.push_back(parseFilterCall(nullptr));
            }
            expectBlockEnd();
            s->body = parseBody({"endset"}, endTag);
            expectBlockEnd();
            return s;
        }
        if (w == "macro") {
            s->kind = Stmt::macro;
            s->text = expectName();
            parseParams(s->params);
            expectBlockEnd();
            // Remembers where the body's tokens start, since noteSpecialNames rescans them once
            // parseBody has moved `i` past them.
            size_t from = i;
            s->body = parseBody({"endmacro"}, endTag);
            noteSpecialNames(*s, from);
            expectBlockEnd();
            return s;
        }
        if (w == "call") {
            s->kind = Stmt::callBlock;
            if (isOp("(")) parseParams(s->params);
            s->expr = parseExpression();
            // Tests the outermost node, so "call f" is refused, and so is "call f() | upper",
            // whose top node is a filter.
            if (s->expr->kind != Expr::call) syntaxError(line, "call block needs a macro call");
            expectBlockEnd();
            size_t from = i;
            s->body = parseBody({"endcall"}, endTag);
            noteSpecialNames(*s, from);
            expectBlockEnd();
            return s;
        }
        if (w == "filter") {
            s->kind = Stmt::filterBlock;
            s->filters.push_back(parseFilterCall(nullptr));
            while (isOp("|")) {
                ++i;
                s->filters.push_back(parseFilterCall(nullptr));
            }
            expectBlockEnd();
            s->body = parseBody({"endfilter"}, endTag);
            expectBlockEnd();
            return s;
        }
        if (w == "with") {
            s->kind = Stmt::with;
            // An empty list and a trailing comma are both accepted, because the end of the tag is
            // tested before each name. A missing comma leaves the loop and fails in
            // expectBlockEnd.
            while (peek().kind != Token::blockEnd) {
                std::string n = expectName();
                expectOp("=");
                s->params.emplace_back(n, parseExpression());
                if (!isOp(",")) break;
                ++i;
            }
            expectBlockEnd();
            s->body = parseBody({"endwith"}, endTag);
            expectBlockEnd();
            return s;
        }
        if (w == "break" || w == "continue") {
            s->kind = w == "break" ? Stmt::breakLoop : Stmt::continueLoop;
            expectBlockEnd();
            return s;
        }
        if (w == "do") {
            s->kind = Stmt::doExpr;
            s->expr = parseExpression();
            expectBlockEnd();
            return s;
        }
        if (w == "generation") {
            // The tag adds no behaviour of its own to the tree: its body becomes a plain block.
            s->kind = Stmt::block;
            expectBlockEnd();
            s->body = parseBody({"endgeneration"}, endTag);
            expectBlockEnd();
            return s;
        }
        if (w == "include" || w == "import" || w == "from" || w == "extends")
            syntaxError(line, "'" + w + "' is not available: chat templates cannot load other files");
        syntaxError(line, "unknown statement '" + w + "'");
    }

    // "a", "a, b" or "(a, b)": the names a loop or an assignment unpacks into.
    void parseTargetNames(std::vector<std::string>& names) {
        // Reads bare names and not expressions, so the "in" of a loop head is left for the caller
        // and not taken as a membership operator.
        bool paren = isOp("(");
        if (paren) ++i;
        names.push_back(expectName());
        while (isOp(",")) {
            ++i;
            // A trailing comma is allowed inside parentheses, as in "(a,)". Without them there is
            // no closing mark to recognise it by, and expectName reports the error.
            if (paren && isOp(")")) break;
            names.push_back(expectName());
        }
        if (paren) expectOp(")");
    }

    // Whether the body just parsed (tokens from `from` on) reads varargs, kwargs or caller.
    void noteSpecialNames(Stmt& s, size_t from) const {
        for (size_t k = from; k < i && k < t.size(); ++k)
            if (t[k].kind == Token::name) {
                s.usesVarargs |= t[k].s == "varargs";
                s.usesKwargs |= t[k].s == "kwargs";
                s.usesCaller |= t[k].s == "caller";
            }
    }

    // Reads a parameter list with its parentheses. A parameter without a default gets a null
    // expression, which tells it apart from one whose default is none.
    void parseParams(std::vector<std::pair<std::string, ExprPtr>>& params) {
        expectOp("(");
        while (!isOp(")")) {
            std::string n = expectName();
            ExprPtr def;
            if (isOp("=")) {
                ++i;
                def = parseExpression();
            }
            params.emplace_back(n, std::move(def));
            if (!isOp(",")) break;
            ++i;
        }
        expectOp(")");
    }

    ExprPtr make(Expr::Kind k, int line) {
        auto e = std::make_unique<Expr>();
        e->kind = k;
        e->line = line;
        return e;
    }

    // Makes `child` (null for a missing slice bound or else branch) the next operand of `parent`.
    void adopt(Expr& parent, ExprPtr child) {
        if (child) {
            parent.depth = std::max(parent.depth, child->depth + 1);
            if (parent.depth + nesting > maxExpressionDepth) syntaxError(parent.line, "the template nests too deeply");
        }
        parent.args.push_back(std::move(child));
    }
    // Same depth rule as adopt, but the child must not be null; parseArgs passes the result of
    // parseExpression, which returns a node or throws.
    void adoptKeyword(Expr& parent, std::string name, ExprPtr child) {
        parent.depth = std::max(parent.depth, child->depth + 1);
        if (parent.depth + nesting > maxExpressionDepth) syntaxError(parent.line, "the template nests too deeply");
        parent.kwargs.emplace_back(std::move(name), std::move(child));
    }

    // A possibly bare tuple: "a, b" (used by set).
    ExprPtr parseTuple() {
        int line = peek().line;
        ExprPtr first = parseExpression();
        if (!isOp(",")) return first;
        auto tup = make(Expr::tuple, line);
        adopt(*tup, std::move(first));
        while (isOp(",")) {
            ++i;
            // A comma right before the end of the tag closes the tuple, so "set a = 1," assigns a
            // tuple of one element.
            if (peek().kind == Token::blockEnd) break;
            adopt(*tup, parseExpression());
        }
        return tup;
    }

    ExprPtr parseExpression() {
        Guard g(nesting, peek().line);
        ExprPtr e = parseOr();
        if (isName("if")) {
            int line = peek().line;
            ++i;
            auto c = make(Expr::cond, line);
            ExprPtr cond = parseOr();
            ExprPtr otherwise;
            if (isName("else")) {
                ++i;
                // Recursing here groups chains to the right: "a if b else c if d else e" reads as
                // "a if b else (c if d else e)".
                otherwise = parseExpression();
            }
            // The operand order is value, condition, alternative, which is the order in the source
            // and not the order of evaluation. A missing else leaves a null third operand.
            adopt(*c, std::move(e));
            adopt(*c, std::move(cond));
            adopt(*c, std::move(otherwise));
            return c;
        }
        return e;
    }

    // For-loop heads: "x if cond" there is a loop filter, not a conditional expression.
    ExprPtr parseTernaryFree() {
        // Needs its own guard, because it bypasses the one in parseExpression.
        Guard g(nesting, peek().line);
        return parseOr();
    }

    ExprPtr binary(const std::string& op, ExprPtr l, ExprPtr r, int line) {
        auto e = make(Expr::binary, line);
        e->name = op;
        adopt(*e, std::move(l));
        adopt(*e, std::move(r));
        return e;
    }

    // First of the operator levels. Each level reads its operands from the next tighter one, so "a
    // or b and c" becomes or(a, and(b, c)). The loop folds to the left: "a or b or c" becomes
    // or(or(a, b), c).
    ExprPtr parseOr() {
        ExprPtr l = parseAnd();
        while (isName("or")) {
            int line = next().line;
            l = binary("or", std::move(l), parseAnd(), line);
        }
        return l;
    }
    ExprPtr parseAnd() {
        ExprPtr l = parseNot();
        while (isName("and")) {
            int line = next().line;
            l = binary("and", std::move(l), parseNot(), line);
        }
        return l;
    }
    // Sits above comparisons, so "not a == b" negates the whole comparison. It calls itself for
    // "not not x", hence the guard.
    ExprPtr parseNot() {
        if (isName("not")) {
            Guard g(nesting, peek().line);
            int line = next().line;
            auto e = make(Expr::unary, line);
            e->name = "not";
            adopt(*e, parseNot());
            return e;
        }
        return parseCompare();
    }
    ExprPtr parseCompare() {
        ExprPtr l = parseConcat();
        while (true) {
            int line = peek().line;
            std::string op;
            if (peek().kind == Token::op && (peek().s == "==" || peek().s == "!=" || peek().s == "<" || peek().s == ">" ||
                                             peek().s == "<=" || peek().s == ">=")) {
                op = next().s;
            } else if (isName("in")) {
                ++i;
                // "not" continues a comparison only when "in" follows, so both tokens are checked
                // before either is consumed.
                op = "in";
            } else if (isName("not") && isName("in", 1)) {
                i += 2;
                op = "not in";
            } else {
                return l;
            }
            l = binary(op, std::move(l), parseConcat(), line);
        }
    }
    ExprPtr parseConcat() {
        ExprPtr l = parseAdd();
        while (isOp("~")) {
            int line = next().line;
            l = binary("~", std::move(l), parseAdd(), line);
        }
        return l;
    }
    // Folds to the left, which matters for subtraction: 10 - 3 - 2 is (10 - 3) - 2 = 5, whereas
    // grouping to the right would give 9.
    ExprPtr parseAdd() {
        ExprPtr l = parseMul();
        while (isOp("+") || isOp("-")) {
            const Token& op = next();
            l = binary(op.s, std::move(l), parseMul(), op.line);
        }
        return l;
    }
    ExprPtr parseMul() {
        ExprPtr l = parsePow();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            const Token& op = next();
            l = binary(op.s, std::move(l), parsePow(), op.line);
        }
        return l;
    }
    // Unary minus binds tighter than filters and tests ("-3 | abs" is 3), "**" looser.
    ExprPtr parseUnary(bool withFilter) {
        ExprPtr node;
        if (isOp("-") || isOp("+")) {
            Guard g(nesting, peek().line);
            const Token& op = next();
            node = make(Expr::unary, op.line);
            node->name = op.s;
            adopt(*node, parseUnary(false));
        } else {
            node = parsePostfix();
        }
        return withFilter ? parseFilterTest(std::move(node)) : std::move(node);
    }
    // Folds to the left as Jinja does, unlike Python: 2 ** 3 ** 2 is (2 ** 3) ** 2 = 64 and not
    // 512. A sign belongs to its operand, so -2 ** 2 is 4.
    ExprPtr parsePow() {
        ExprPtr l = parseUnary(true);
        while (isOp("**")) {
            int line = next().line;
            l = binary("**", std::move(l), parseUnary(true), line);
        }
        return l;
    }

    // Parses a filter name and its arguments, starting after the "|". `operand` becomes the first
    // entry of `args`, ahead of the written arguments. Set blocks and filter blocks pass null,
    // which holds that place open because their input is the text of a body.
    ExprPtr parseFilterCall(ExprPtr operand) {
        int line = peek().line;
        auto f = make(Expr::filter, line);
        f->name = expectName();
        while (isOp(".")) { // dotted filter names
            ++i;
            f->name += "." + expectName();
        }
        adopt(*f, std::move(operand));
        if (isOp("(")) parseArgs(*f);
        return f;
    }

    // Wraps `e` once per filter or test, in source order, so "x|length is odd" tests the filtered
    // value.
    ExprPtr parseFilterTest(ExprPtr e) {
        while (true) {
            if (isOp("|")) {
                ++i;
                e = parseFilterCall(std::move(e));
            } else if (isName("is")) {
                int line = next().line;
                auto test = make(Expr::test, line);
                if (isName("not")) {
                    ++i;
                    test->negated = true;
                }
                if (peek().kind == Token::name) test->name = next().s;
                else if (peek().kind == Token::op && (peek().s == "==" || peek().s == "!=" || peek().s == "<" || peek().s == ">" || peek().s == "<=" || peek().s == ">="))
                    test->name = next().s;
                else syntaxError(line, "expected a test name after 'is'");
                adopt(*test, std::move(e));
                // A test may take one argument without parentheses. The excluded words continue
                // the surrounding expression: without that list, "x is defined and y" would take
                // "and" as an argument of the test.
                if (isOp("(")) {
                    parseArgs(*test);
                } else if (peek().kind == Token::string || peek().kind == Token::integer || peek().kind == Token::number || isOp("[") || isOp("{") ||
                           (peek().kind == Token::name && !isName("and") && !isName("or") && !isName("else") && !isName("if") && !isName("in") && !isName("not") && !isName("is"))) {
                    adopt(*test, parsePostfix()); // "is divisibleby 3", "is sameas none"
                }
                e = std::move(test);
            } else {
                return e;
            }
        }
    }

    void parseArgs(Expr& call) {
        expectOp("(");
        while (!isOp(")")) {
            // Tells a keyword argument from a positional one by the token after the name. The
            // lexer makes "==" a single token, so "f(a == b)" is not mistaken for a keyword.
            if (peek().kind == Token::name && isOp("=", 1)) {
                std::string n = next().s;
                ++i;
                adoptKeyword(call, n, parseExpression());
            } else {
                if (isOp("*") || isOp("**")) syntaxError(peek().line, "argument unpacking is not supported");
                // Positional arguments go behind what `args` already holds, which is the callee
                // for a call and the input for a filter or test. The caller must therefore adopt
                // that one first.
                adopt(call, parseExpression());
            }
            if (!isOp(",")) break;
            ++i;
        }
        expectOp(")");
    }

    // Applies suffixes from left to right, each wrapping what came before: "a.b[0](1)" becomes a
    // call on an item of the attribute `b` of `a`.
    ExprPtr parsePostfix() {
        ExprPtr e = parsePrimary();
        while (true) {
            int line = peek().line;
            if (isOp(".")) {
                ++i;
                auto a = make(Expr::attr, line);
                if (peek().kind == Token::integer) {
                    // "x.0" builds the same kind of node as "x[0]".
                    a->kind = Expr::item;
                    adopt(*a, std::move(e));
                    auto idx = make(Expr::literal, line);
                    idx->value = Value(static_cast<long long>(next().i));
                    adopt(*a, std::move(idx));
                } else {
                    a->name = expectName();
                    adopt(*a, std::move(e));
                }
                e = std::move(a);
            } else if (isOp("[")) {
                ++i;
                ExprPtr parts[3];
                bool isSlice = false;
                // Reads up to three parts separated by colons and leaves absent ones null. For
                // "[1:]", round 0 reads 1 and passes the colon, and round 1 finds "]" and stops.
                // For "[::2]", the 2 lands in the third place. A third colon is not consumed, so
                // expectOp rejects it.
                for (int k = 0; k < 3; ++k) {
                    if (!isOp(":") && !isOp("]")) parts[k] = parseExpression();
                    if (isOp(":") && k < 2) {
                        isSlice = true;
                        ++i;
                    } else {
                        break;
                    }
                }
                expectOp("]");
                if (isSlice) {
                    auto s = make(Expr::slice, line);
                    adopt(*s, std::move(e));
                    // Adds three operands even if some are null, so a slice has four: object,
                    // start, stop and step.
                    for (auto& p : parts) adopt(*s, std::move(p));
                    e = std::move(s);
                } else {
                    if (!parts[0]) syntaxError(line, "empty subscript");
                    auto it = make(Expr::item, line);
                    adopt(*it, std::move(e));
                    adopt(*it, std::move(parts[0]));
                    e = std::move(it);
                }
            } else if (isOp("(")) {
                auto c = make(Expr::call, line);
                adopt(*c, std::move(e));
                parseArgs(*c);
                e = std::move(c);
            } else {
                return e;
            }
        }
    }

    // Parses a literal, a variable or a bracketed form. Its guard also counts bare literals, so
    // the limit applies before a bracket is opened.
    ExprPtr parsePrimary() {
        Guard g(nesting, peek().line);
        const Token& tok = peek();
        int line = tok.line;
        switch (tok.kind) {
        case Token::string: {
            auto e = make(Expr::literal, line);
            std::string s = next().s;
            while (peek().kind == Token::string) s += next().s; // adjacent literals concatenate
            e->value = Value(std::move(s));
            return e;
        }
        case Token::integer: {
            auto e = make(Expr::literal, line);
            e->value = Value(static_cast<long long>(next().i));
            return e;
        }
        case Token::number: {
            auto e = make(Expr::literal, line);
            e->value = Value(next().d);
            return e;
        }
        case Token::bigInteger: {
            auto e = make(Expr::literal, line);
            // The digits go into `name`, which the other literals built here leave untouched, so
            // this one can still be told apart later.
            e->name = next().s; // an integer literal beyond 64 bits
            return e;
        }
        case Token::name: {
            std::string n = next().s;
            auto e = make(Expr::literal, line);
            if (n == "true" || n == "True") e->value = Value(true);
            else if (n == "false" || n == "False") e->value = Value(false);
            else if (n == "none" || n == "None") e->value = Value(nullptr);
            else {
                e->kind = Expr::variable;
                e->name = n;
            }
            return e;
        }
        case Token::op:
            // "()" is an empty tuple, "(x)" is just x, and "(x,)" is a tuple of one: the comma
            // makes the tuple, not the parentheses. Plain grouping adds no node and so no tree
            // depth.
            if (tok.s == "(") {
                ++i;
                if (isOp(")")) {
                    ++i;
                    return make(Expr::tuple, line);
                }
                ExprPtr first = parseExpression();
                if (isOp(")")) {
                    ++i;
                    return first;
                }
                auto tup = make(Expr::tuple, line);
                adopt(*tup, std::move(first));
                while (isOp(",")) {
                    ++i;
                    if (isOp(")")) break;
                    adopt(*tup, parseExpression());
                }
                expectOp(")");
                return tup;
            }
            if (tok.s == "[") {
                ++i;
                auto l = make(Expr::list, line);
                while (!isOp("]")) {
                    adopt(*l, parseExpression());
                    if (!isOp(",")) break;
                    ++i;
                }
                expectOp("]");
                return l;
            }
            if (tok.s == "{") {
                ++i;
                // Keys and values alternate in `args`: "{'a': 1, 'b': 2}" gives four operands,
                // with keys at even positions and values at odd ones.
                auto d = make(Expr::dict, line);
                while (!isOp("}")) {
                    adopt(*d, parseExpression());
                    expectOp(":");
                    adopt(*d, parseExpression());
                    if (!isOp(",")) break;
                    ++i;
                }
                expectOp("}");
                return d;
            }
            break;
        default: break;
        }
        syntaxError(line, "unexpected " + (tok.kind == Token::op ? "'" + tok.s + "'" : std::string(tok.kind == Token::blockEnd || tok.kind == Token::varEnd ? "end of tag" : "token")));
    }
};

} // namespace

// Both helpers can die on return: tokens copy what they need from the source, and the tree copies
// or takes over what it needs from the tokens. The caller's buffer has to live only for the
// duration of the call.
std::shared_ptr<Template> parseTemplate(std::string_view source) {
    Lexer lexer(source);
    Parser parser(lexer.run());
    return parser.parse();
}

} // namespace tokenizers::jinja
