/*
 * Moves a single cursor, pos_, through a private copy of the input and cuts one token per call.
 * lex() decodes the scalar under the cursor, looks up its catcode for the comment and active
 * cases, then branches on backslash or plain character; \verb goes on to lexVerb(). lexAll() and
 * next() are thin wrappers over lex(), so all three share the cursor and carry on where the last
 * call stopped. A catcode change therefore affects only text that has not been lexed yet.
 */
#include "Vandrel/Lexer/Lexer.h"

namespace vandrel {

namespace {

bool isWhite(unsigned char b) { return b == ' ' || b == '\t' || b == '\n' || b == '\r'; }
// '@' counts as a letter here, so an internal name such as \@ifstar is read as one command token.
bool isWordByte(unsigned char b) { return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || b == '@'; }

} // namespace

Lexer::Lexer(std::string_view input) : bytes_(input), catcodes_{{U'%', 14}, {U'~', 13}} {}

std::optional<std::pair<char32_t, int>> Lexer::scalar(int64_t off) const {
    const auto n = static_cast<int64_t>(bytes_.size());
    if (off < 0 || off >= n) return std::nullopt;
    const auto lead = static_cast<unsigned char>(bytes_[off]);
    if (lead < 0x80) return std::make_pair(static_cast<char32_t>(lead), 1);
    // The lead byte gives the length, and 0x7F >> len masks off its marker bits. For C3 A9, len is
    // 2 and the mask 0x1F, so the value is (3 << 6) | 0x29 = 0xE9.
    int len = lead <= 0xDF ? 2 : lead <= 0xEF ? 3 : 4;
    if (off + len > n) return std::nullopt;
    char32_t value = lead & (0x7F >> len);
    for (int i = 1; i < len; ++i) value = (value << 6) | (static_cast<unsigned char>(bytes_[off + i]) & 0x3F);
    if ((value >= 0xD800 && value <= 0xDFFF) || value > 0x10FFFF) return std::nullopt;
    return std::make_pair(value, len);
}

void Lexer::setCatcode(char32_t s, uint8_t code) {
    for (auto& p : catcodes_) {
        if (p.first == s) {
            p.second = code;
            return;
        }
    }
    catcodes_.emplace_back(s, code);
}

uint8_t Lexer::catcode(char32_t s) const {
    for (const auto& p : catcodes_)
        if (p.first == s) return p.second;
    return 0;
}

void Lexer::skipWhitespace() {
    const auto n = static_cast<int64_t>(bytes_.size());
    while (pos_ < n && isWhite(static_cast<unsigned char>(bytes_[pos_]))) ++pos_;
}

Token Lexer::lex() {
    const auto n = static_cast<int64_t>(bytes_.size());
    int64_t off = pos_;
    for (;;) {
        if (off >= n) {
            pos_ = off;
            return Token::eof(off);
        }
        auto sc = scalar(off);
        // Bytes that do not decode end the token stream: pos_ stays on them, so later calls return
        // the same end token.
        if (!sc) {
            pos_ = off;
            return Token::eof(off);
        }
        const auto b = static_cast<unsigned char>(bytes_[off]);
        // Whitespace is tested before catcodes, so a catcode set on a space or line feed has no
        // effect in lex(). A whole run becomes one " " token whose range covers the run.
        if (isWhite(b)) {
            pos_ = off;
            skipWhitespace();
            return Token(" ", off, pos_);
        }
        if (catcode(sc->first) == 14) {
            int64_t p = off + sc->second;
            while (p < n && bytes_[p] != '\n') ++p;
            if (p >= n) {
                pos_ = n;
                return Token::eof(n);
            }
            // The line feed goes with the comment and yields no space token; "a%x" followed by "b"
            // on the next line lexes as "a", "b".
            off = p + 1;
            continue;
        }
        if (sc->first == U'\\') {
            if (off + 1 >= n) {
                pos_ = off + 1;
                return Token("\\", off, off + 1);
            }
            const auto nb = static_cast<unsigned char>(bytes_[off + 1]);
            if (isWhite(nb)) {
                pos_ = off + 2;
                skipWhitespace();
                return Token("\\ ", off, pos_);
            }
            if (isWordByte(nb)) {
                int64_t p = off + 1;
                while (p < n && isWordByte(static_cast<unsigned char>(bytes_[p]))) ++p;
                std::string word = bytes_.substr(off, p - off);
                pos_ = p;
                // This must come before the whitespace skip, because the delimiter is whatever
                // directly follows \verb, even a space.
                if (word == "\\verb") return lexVerb(off);
                // Whitespace after a command name is swallowed, yet the token's range still ends
                // at p, so pos_ may lie beyond the end of the token.
                skipWhitespace();
                return Token(std::move(word), off, p);
            }
            auto next = scalar(off + 1);
            if (!next) {
                pos_ = off + 1;
                return Token("\\", off, off + 1);
            }
            pos_ = off + 1 + next->second;
            return Token(bytes_.substr(off, 1 + next->second), off, pos_);
        }
        if (catcode(sc->first) == 13) {
            pos_ = off + sc->second;
            return Token(bytes_.substr(off, sc->second), off, pos_);
        }
        // Combining marks U+0300 to U+036F join the character before them, so "e" followed by
        // U+0301 is one token of three bytes.
        int64_t p = off + sc->second;
        while (p < n && static_cast<unsigned char>(bytes_[p]) >= 0x80) {
            auto m = scalar(p);
            if (!m || m->first < 0x300 || m->first > 0x36F) break;
            p += m->second;
        }
        pos_ = p;
        return Token(bytes_.substr(off, p - off), off, p);
    }
}

Token Lexer::lexVerb(int64_t start) {
    const auto n = static_cast<int64_t>(bytes_.size());
    // On failure only "\verb" is consumed. For "\verb|ab" with no closing bar, the cursor returns
    // to offset 5 and "|", "a", "b" follow as ordinary tokens.
    const int64_t fallback = pos_;
    int64_t p = pos_;
    auto fail = [&] {
        pos_ = fallback;
        return Token("\\verb", start, fallback);
    };
    if (p < n && bytes_[p] == '*') ++p;
    auto delim = scalar(p);
    if (!delim || delim->first == U'\n') return fail();
    p += delim->second;
    // The cached answer holds because bytes_ does not change after construction. A last position
    // before p means that the delimiter is absent from the rest of the segment.
    if (p >= verbSegmentFrom_ && p < verbSegmentTo_) {
        auto it = verbLastSeen_.find(delim->first);
        if (it == verbLastSeen_.end() || it->second < p) return fail();
    }
    const int64_t scanStart = p;
    for (;;) {
        auto s = scalar(p);
        if (!s || s->first == U'\n') {
            verbSegmentFrom_ = scanStart;
            verbSegmentTo_ = p;
            verbLastSeen_.clear();
            for (int64_t q = scanStart; q < p;) {
                // The scan above has already decoded each scalar in this range, so c has a value
                // here.
                auto c = scalar(q);
                verbLastSeen_[c->first] = q;
                q += c->second;
            }
            return fail();
        }
        p += s->second;
        if (s->first == delim->first) break;
    }
    pos_ = p;
    return Token(bytes_.substr(start, p - start), start, p);
}

std::vector<Token> Lexer::lexAll() {
    std::vector<Token> out;
    for (;;) {
        out.push_back(lex());
        if (out.back().isEOF()) return out;
    }
}

std::optional<Token> Lexer::next() {
    Token t = lex();
    if (t.isEOF()) return std::nullopt;
    return t;
}

} // namespace vandrel
