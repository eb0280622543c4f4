/*
 * Prepares text-model input: messages, tools and extra context go through the tokenizer's chat
 * template, and plain text is encoded instead only when that template is missing.
 */
#include "PellucorLLM/LLMUserInputProcessor.h"

#include <iostream>

namespace pellucor {

LMInput LLMUserInputProcessor::prepare(const UserInput& input) const {
  const std::vector<nlohmann::json> messages = messageGenerator->generate(input);
  const nlohmann::json messageArray(messages);
  std::optional<nlohmann::json> tools;
  if (input.tools) tools = nlohmann::json(*input.tools);
  const nlohmann::json* context = input.additionalContext ? &*input.additionalContext : nullptr;

  std::vector<TokenId> ids;
  try {
    ids = tokenizer->applyChatTemplate(messageArray, tools ? &*tools : nullptr, context);
  } catch (const TokenizerError& error) {
    // Only a missing template is recoverable here; every other tokenizer error goes on to the
    // caller.
    if (error.kind() != TokenizerError::Kind::missingChatTemplate) throw;
    std::cout << "No chat template was included or provided, so converting messages to simple text format. "
                 "This is not optimal for model performance, so applications should provide a chat template "
                 "if none is included with the model."
              << std::endl;
    std::string text;
    bool first = true;
    for (const auto& message : messages) {
      auto it = message.find("content");
      // Skipped messages leave no separator behind: contents "a", a list and "b" give "a", one
      // blank line, "b".
      if (it == message.end() || !it->is_string()) continue;
      if (!first) text += "\n\n";
      text += it->get<std::string>();
      first = false;
    }
    ids = tokenizer->encode(text);
  }
  // The ids stay one-dimensional, with shape {count}, and carry no mask.
  const auto count = static_cast<int64_t>(ids.size());
  return LMInput{{tensor::Array(ids, tensor::Shape{count}, tensor::int64), std::nullopt}, {}, {}, {}};
}

} // namespace pellucor
