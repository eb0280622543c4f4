/*
 * Gives tokenizer and chat-template failures one exception type that carries both a kind to branch
 * on and a message for what(). A new error comes from one of the named factories, which pair the
 * two.
 */
#pragma once
#include <stdexcept>
#include <string>

namespace skerrow {

/// Errors of the engine tokenizer and its chat rendering.
class SkTokenizerError : public std::runtime_error {
public:
  enum class Kind { missingSpecialToken, invalidChatTemplate, unsupportedForDialect, missingToolTemplate };

  static SkTokenizerError missingSpecialToken(const std::string& token) {
    return {Kind::missingSpecialToken, "tokenizer missing required special token: " + token};
  }
  static SkTokenizerError invalidChatTemplate(const std::string& detail) {
    return {Kind::invalidChatTemplate, "invalid chat messages: " + detail};
  }
  static SkTokenizerError unsupportedForDialect(const std::string& operation) {
    return {Kind::unsupportedForDialect, "operation is not supported for this tokenizer's chat dialect: " + operation};
  }
  static SkTokenizerError missingToolTemplate() {
    return {Kind::missingToolTemplate, "installed tokenizer is missing chat_template.jinja; reinstall the model"};
  }
  Kind kind() const { return k; }

private:
  // Private, so a kind cannot be combined with another kind's message. The factories' braced
  // returns resolve to this constructor.
  SkTokenizerError(Kind kind, const std::string& text) : std::runtime_error(text), k(kind) {}
  Kind k;
};

}  // namespace skerrow
