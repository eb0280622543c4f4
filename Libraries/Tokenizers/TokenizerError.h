#pragma once
#include <stdexcept>
#include <string>

namespace tokenizers {

/// Base of every recoverable failure of the tokenizer library.
class TokenizerError : public std::runtime_error {
public:
    explicit TokenizerError(const std::string& message) : std::runtime_error(message) {}
};

/// A tokenizer file is missing, unreadable, malformed or of a kind this library does not read.
class TokenizerFileError : public TokenizerError {
public:
    using TokenizerError::TokenizerError;
};

/// The tokenizer has no chat template (or none under the requested name).
class MissingChatTemplateError : public TokenizerError {
public:
    MissingChatTemplateError() : TokenizerError("This tokenizer does not have a chat template.") {}
};

/// A chat template failed to parse or to render (including the template's own raise_exception).
class TemplateError : public TokenizerError {
public:
    using TokenizerError::TokenizerError;
};

} // namespace tokenizers
