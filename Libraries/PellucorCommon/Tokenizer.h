#pragma once

// The tokenizer seam of the model runtime: text to token ids and back, the named special tokens,
// and chat-template rendering. The runtime never reads tokenizer files itself; an implementation
// over the tokenizer library is supplied through TokenizerLoader.

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor {

using TokenId = std::int64_t;

class StreamingDetokenizer;

// Thrown by applyChatTemplate when the model ships no chat template.
class TokenizerError : public std::runtime_error {
public:
    enum class Kind { missingChatTemplate };
    explicit TokenizerError(Kind kind);
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// Tokenizers are shared by reference (std::shared_ptr) and only read after loading.
class Tokenizer : public std::enable_shared_from_this<Tokenizer> {
public:
    virtual ~Tokenizer() = default;

    virtual std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const = 0;
    virtual std::string decode(std::span<const TokenId> tokenIds, bool skipSpecialTokens) const = 0;
    virtual std::optional<TokenId> convertTokenToId(std::string_view token) const = 0;
    virtual std::optional<std::string> convertIdToToken(TokenId id) const = 0;
    // A fresh detokenizer over this tokenizer; the default is a NaiveStreamingDetokenizer.
    // Requires the tokenizer to be owned by a std::shared_ptr.
    virtual std::unique_ptr<StreamingDetokenizer> makeStreamingDetokenizer() const;
    virtual std::optional<std::string> bosToken() const = 0;
    virtual std::optional<std::string> eosToken() const = 0;
    virtual std::optional<std::string> unknownToken() const = 0;
    // messages: a JSON array of message objects; tools: optional JSON array of tool declarations;
    // additionalContext: optional JSON object of extra template variables. Throws
    // TokenizerError(missingChatTemplate) when there is no template.
    virtual std::vector<TokenId> applyChatTemplate(const nlohmann::json& messages,
                                                   const nlohmann::json* tools,
                                                   const nlohmann::json* additionalContext) const = 0;

    // Shorthands.
    std::vector<TokenId> encode(std::string_view text) const { return encode(text, true); }
    std::string decode(std::span<const TokenId> tokenIds) const { return decode(tokenIds, false); }
    std::vector<TokenId> applyChatTemplate(const nlohmann::json& messages) const {
        return applyChatTemplate(messages, nullptr, nullptr);
    }
    std::vector<TokenId> applyChatTemplate(const nlohmann::json& messages, const nlohmann::json* tools) const {
        return applyChatTemplate(messages, tools, nullptr);
    }
    std::optional<TokenId> eosTokenId() const;
    std::optional<TokenId> unknownTokenId() const;
    // The one token id that spells the text, or nothing (several tokens, none, or the unknown one).
    std::optional<TokenId> singleTokenID(std::string_view text) const;

    // The names of the special tokens that the prompt text of an image label ("[" label "]") would
    // turn into; absent when it holds none (the list may be empty when a special token only arises
    // across several ids).
    std::optional<std::vector<std::string>> specialTokenNames(std::string_view imageLabel) const;

private:
    bool containsSpecialToken(std::span<const TokenId> ids) const;
};

// Turns a directory of tokenizer files into a Tokenizer.
class TokenizerLoader {
public:
    virtual ~TokenizerLoader() = default;
    virtual std::shared_ptr<Tokenizer> load(const std::filesystem::path& directory) const = 0;
};

} // namespace pellucor
