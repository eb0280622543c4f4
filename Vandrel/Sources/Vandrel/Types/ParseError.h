#pragma once

#include "Vandrel/Lexer/Token.h"

#include <exception>
#include <optional>
#include <string>

namespace vandrel {

/// The one error of lexing, macro expansion and parsing. `what()` is the message itself.
class ParseError : public std::exception {
public:
    explicit ParseError(std::string message, const Token* token = nullptr) : message_(std::move(message)) {
        if (token) loc_ = token->loc;
    }
    ParseError(std::string message, const std::optional<Token>& token) : message_(std::move(message)) {
        if (token) loc_ = token->loc;
    }
    ParseError(std::string message, SourceLocation at) : message_(std::move(message)), loc_(at) {}

    static ParseError recursionLimitExceeded() { return ParseError("Recursion limit exceeded"); }

    const char* what() const noexcept override { return message_.c_str(); }
    const std::string& message() const { return message_; }
    const std::optional<SourceLocation>& loc() const { return loc_; }

    /// "ParseError at position N: message" or "ParseError: message".
    std::string description() const {
        if (loc_) return "ParseError at position " + std::to_string(loc_->start) + ": " + message_;
        return "ParseError: " + message_;
    }

private:
    std::string message_;
    std::optional<SourceLocation> loc_;
};

} // namespace vandrel
