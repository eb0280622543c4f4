#pragma once

#include "Vandrel/Lexer/Token.h"

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vandrel {

/// Splits the UTF-8 bytes of a formula into tokens. Never fails: every input ends in "EOF".
class Lexer {
public:
    explicit Lexer(std::string_view input);

    /// Reads the next token; at the end returns the end-of-input token again and again.
    Token lex();
    /// Every token up to and including the first end-of-input token.
    std::vector<Token> lexAll();
    /// The next token, or absent at the end of input (which is not handed out).
    std::optional<Token> next();

    void setCatcode(char32_t scalar, uint8_t code);
    uint8_t catcode(char32_t scalar) const;

    const std::string& bytes() const { return bytes_; }
    int64_t pos() const { return pos_; }

    /// Decodes the scalar at `off`: (scalar, byte length), or absent when it cannot be decoded.
    std::optional<std::pair<char32_t, int>> scalar(int64_t off) const;

private:
    void skipWhitespace();
    Token lexVerb(int64_t start);

    std::string bytes_;
    int64_t pos_ = 0;
    std::vector<std::pair<char32_t, uint8_t>> catcodes_;
    /// After a failed verbatim scan over [verbSegmentFrom_, verbSegmentTo_) (up to a line feed or the
    /// end), the last position of every scalar in that range: a later scan that starts inside it
    /// fails at once when its delimiter does not occur after the start, so failures cost linear time.
    int64_t verbSegmentFrom_ = 0;
    int64_t verbSegmentTo_ = -1;
    std::unordered_map<char32_t, int64_t> verbLastSeen_;
};

} // namespace vandrel
