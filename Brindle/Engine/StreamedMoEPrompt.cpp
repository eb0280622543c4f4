/*
 * Turns a chat history into the prompt text the model continues. render() picks the form by
 * dialect and thinking switch: the two writers here build prompts that end inside an opened
 * reasoning block, while the tokenizer supplies the Flint prompt and the plain chat template.
 * StreamedMoEEventRouter has to be set up with the matching thinking flag, since the reply's text
 * then starts without an open marker of its own.
 */
#include "Engine/StreamedMoEPrompt.h"

#include "PellucorCommon/Utilities/UnicodeText.h"
#include "Skerrow/Tokenization/SkTokenizer.h"

namespace brindle {

namespace {

std::string trimmed(const std::string& text) { return std::string(pellucor::unicode::trimWhitespace(text)); }

bool isAssistant(const EngineMessage& m) { return m.role == EngineMessage::Role::assistant; }

} // namespace

std::vector<std::pair<std::string, std::string>> StreamedMoEPrompt::flintTurns(const std::vector<EngineMessage>& history) {
    std::vector<std::pair<std::string, std::string>> turns;
    turns.reserve(history.size());
    for (const auto& m : history) turns.emplace_back(isAssistant(m) ? "assistant" : "user", m.text);
    return turns;
}

std::string StreamedMoEPrompt::render(const skerrow::SkTokenizer& tokenizer, const std::vector<EngineMessage>& history,
                                      const std::string& systemPrompt, bool thinkingEnabled) {
    if (thinkingEnabled) {
        switch (tokenizer.dialect) {
        case skerrow::ChatDialect::gemma: return renderGemmaThinkingPrompt(history, systemPrompt);
        case skerrow::ChatDialect::chatml:
            // A tokenizer that names no family is treated as qwen, which decides the start text
            // and the newline after the think tag.
            return renderChatMLThinkingPrompt(history, systemPrompt,
                                              tokenizer.chatMLFamily.value_or(skerrow::ChatMLFamily::qwen));
        case skerrow::ChatDialect::flint: return skerrow::SkTokenizer::flintPrompt(flintTurns(history), systemPrompt);
        }
    }
    std::vector<skerrow::SkTokenizer::Message> messages;
    messages.reserve(history.size() + 1);
    // A blank system prompt adds no message. Unlike the thinking prompts below, the history's
    // texts are handed over untrimmed.
    if (auto system = trimmed(systemPrompt); !system.empty())
        messages.emplace_back(skerrow::SkTokenizer::Role::system, std::move(system));
    for (const auto& m : history)
        messages.emplace_back(isAssistant(m) ? skerrow::SkTokenizer::Role::assistant : skerrow::SkTokenizer::Role::user,
                              m.text);
    return tokenizer.applyChatTemplate(messages);
}

std::string StreamedMoEPrompt::renderGemmaThinkingPrompt(const std::vector<EngineMessage>& history,
                                                         const std::string& systemPrompt) {
    // The system turn is written even for a blank system prompt, because it carries the thinking
    // switch. A lone "Hi" gives
    // "<bos><|turn>system\n<|think|><turn|>\n<|turn>user\nHi<turn|>\n<|turn>model\n<|channel>thought\n".
    std::string out = "<bos><|turn>system\n<|think|>";
    if (auto system = trimmed(systemPrompt); !system.empty()) {
        out += '\n';
        out += system;
    }
    out += "<turn|>\n";
    for (const auto& m : history) {
        out += "<|turn>";
        out += isAssistant(m) ? "model" : "user";
        out += '\n';
        out += trimmed(m.text);
        out += "<turn|>\n";
    }
    out += "<|turn>model\n<|channel>thought\n";
    return out;
}

std::string StreamedMoEPrompt::renderChatMLThinkingPrompt(const std::vector<EngineMessage>& history,
                                                          const std::string& systemPrompt,
                                                          skerrow::ChatMLFamily family) {
    const bool lfm = family == skerrow::ChatMLFamily::lfm;
    std::string out = lfm ? "<|startoftext|>" : "";
    // Here a blank system prompt leaves the whole turn out, since nothing else depends on it.
    if (auto system = trimmed(systemPrompt); !system.empty()) {
        out += "<|im_start|>system\n";
        out += system;
        out += "<|im_end|>\n";
    }
    for (const auto& m : history) {
        out += "<|im_start|>";
        out += isAssistant(m) ? "assistant" : "user";
        out += '\n';
        out += trimmed(m.text);
        out += "<|im_end|>\n";
    }
    out += "<|im_start|>assistant\n<think>";
    // The two families differ after the tag: lfm ends at "<think>", the other ends at "<think>\n".
    if (!lfm) out += "\n";
    return out;
}

} // namespace brindle
