/*
 * Adapts the tokenizer library to the application's Tokenizer interface by forwarding calls to one
 * shared library object. Most calls pass straight through; applyChatTemplate also converts its
 * JSON arguments to the library's value type and translates one error. The loader builds the
 * library tokenizer from a directory and wraps it in a bridge.
 */
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"

#include "Tokenizers/Tokenizer.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Value.h"

#include <nlohmann/json.hpp>

namespace pellucor {

TokenizerBridge::TokenizerBridge(std::shared_ptr<const tokenizers::Tokenizer> tokenizer)
    : tokenizer_(std::move(tokenizer)) {}

std::vector<TokenId> TokenizerBridge::encode(std::string_view text, bool addSpecialTokens) const {
    return tokenizer_->encode(text, addSpecialTokens);
}

std::string TokenizerBridge::decode(std::span<const TokenId> ids, bool skipSpecialTokens) const {
    return tokenizer_->decode(ids, skipSpecialTokens);
}

std::optional<TokenId> TokenizerBridge::convertTokenToId(std::string_view token) const {
    return tokenizer_->convertTokenToId(token);
}

std::optional<std::string> TokenizerBridge::convertIdToToken(TokenId id) const {
    return tokenizer_->convertIdToToken(id);
}

std::optional<std::string> TokenizerBridge::bosToken() const { return tokenizer_->bosToken(); }
std::optional<std::string> TokenizerBridge::eosToken() const { return tokenizer_->eosToken(); }
std::optional<std::string> TokenizerBridge::unknownToken() const { return tokenizer_->unknownToken(); }

std::vector<TokenId> TokenizerBridge::applyChatTemplate(const nlohmann::json& messages, const nlohmann::json* tools,
                                                             const nlohmann::json* additionalContext) const {
    // The two value types are bridged through serialized JSON text. A null pointer, meaning no
    // tools or no additional context, becomes a default-constructed Value instead of being
    // dereferenced.
    auto value = [](const nlohmann::json* j) { return j ? tokenizers::Value::fromJson(j->dump()) : tokenizers::Value(); };
    try {
        return tokenizer_->applyChatTemplate(tokenizers::Value::fromJson(messages.dump()), value(tools),
                                             value(additionalContext));
    } catch (const tokenizers::MissingChatTemplateError&) {
        throw TokenizerError(TokenizerError::Kind::missingChatTemplate);
    }
}

// Has no handler of its own, so whatever fromDirectory throws reaches the caller and no bridge is
// created.
std::shared_ptr<Tokenizer> HuggingFaceTokenizerLoader::load(const std::filesystem::path& directory) const {
    return std::make_shared<TokenizerBridge>(tokenizers::Tokenizer::fromDirectory(directory));
}

} // namespace pellucor
