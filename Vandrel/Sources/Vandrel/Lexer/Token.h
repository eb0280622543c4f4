#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

/// A half-open byte range in the UTF-8 source.
struct SourceLocation {
    int64_t start = 0;
    int64_t end = 0;

    SourceLocation() = default;
    SourceLocation(int64_t s, int64_t e) : start(s), end(e) {}

    /// From the start of `a` to the end of `b`.
    static SourceLocation range(const SourceLocation& a, const SourceLocation& b) { return {a.start, b.end}; }

    bool operator==(const SourceLocation&) const = default;
};

/// One lexed token: its text, where it came from and the two flags the expander sets.
struct Token {
    std::string text;
    SourceLocation loc;
    bool noexpand = false;
    bool treatAsRelax = false;

    Token() = default;
    Token(std::string t, int64_t start, int64_t end) : text(std::move(t)), loc(start, end) {}
    Token(std::string t, SourceLocation l) : text(std::move(t)), loc(l) {}

    static Token eof(int64_t at) { return Token("EOF", at, at); }

    bool isEOF() const { return text == "EOF"; }
    bool isCommand() const { return !text.empty() && text[0] == '\\'; }
    bool isSpace() const { return text == " "; }
    /// The name without its backslash, or absent for a token that is no command.
    std::optional<std::string> commandName() const {
        if (!isCommand()) return std::nullopt;
        return text.substr(1);
    }
    /// A token with `newText` from this token's start to `endToken`'s end; flags cleared.
    Token range(const Token& endToken, std::string newText) const {
        return Token(std::move(newText), loc.start, endToken.loc.end);
    }

    bool operator==(const Token&) const = default;
};

} // namespace vandrel

template <> struct std::hash<vandrel::SourceLocation> {
    size_t operator()(const vandrel::SourceLocation& l) const noexcept {
        return std::hash<int64_t>()(l.start) * 31 + std::hash<int64_t>()(l.end);
    }
};

template <> struct std::hash<vandrel::Token> {
    size_t operator()(const vandrel::Token& t) const noexcept {
        size_t h = std::hash<std::string>()(t.text);
        h = h * 31 + std::hash<int64_t>()(t.loc.start);
        h = h * 31 + std::hash<int64_t>()(t.loc.end);
        h = h * 31 + (t.noexpand ? 1 : 0);
        h = h * 31 + (t.treatAsRelax ? 1 : 0);
        return h;
    }
};
