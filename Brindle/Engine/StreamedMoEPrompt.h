#pragma once

// The prompt texts of the SSD-streamed engine's three chat dialects. With thinking on, the Gemma
// and ChatML prompts are written here with the model's turn already opened inside its
// reasoning; with thinking off, the tokenizer's own chat template renders the messages.

#include "Engine/ChatEngine.h"

#include "Skerrow/Tokenization/ChatDialect.h"

#include <string>
#include <utility>
#include <vector>

namespace skerrow {
class SkTokenizer;
}

namespace brindle {

struct StreamedMoEPrompt {
    // The prompt of a text history (images are ignored). Throws what the chat template throws.
    static std::string render(const skerrow::SkTokenizer& tokenizer, const std::vector<EngineMessage>& history,
                              const std::string& systemPrompt, bool thinkingEnabled);
    static std::string renderGemmaThinkingPrompt(const std::vector<EngineMessage>& history,
                                                 const std::string& systemPrompt);
    static std::string renderChatMLThinkingPrompt(const std::vector<EngineMessage>& history,
                                                  const std::string& systemPrompt, skerrow::ChatMLFamily family);
    // The Flint prompt's turns: ("assistant" or "user", text unchanged) per message.
    static std::vector<std::pair<std::string, std::string>> flintTurns(const std::vector<EngineMessage>& history);
};

} // namespace brindle
