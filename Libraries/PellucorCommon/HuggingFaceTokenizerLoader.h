/*
 * Declares a bridge that implements the application's tokenizer interface on top of a shared,
 * immutable library tokenizer, and a loader that hands out such bridges as plain Tokenizer
 * pointers.
 */
#pragma once

// The application's tokenizer: the Tokenizer seam over the tokenizer library, loaded from a model
// directory's tokenizer files.

#include "PellucorCommon/Tokenizer.h"

#include <memory>

namespace tokenizers {
// The forward declaration suffices because the library type appears here only behind pointers and
// references; its full header stays in the source file.
class Tokenizer;
}

namespace pellucor {

class TokenizerBridge final : public Tokenizer {
public:
    explicit TokenizerBridge(std::shared_ptr<const tokenizers::Tokenizer> tokenizer);

    using Tokenizer::applyChatTemplate;
    using Tokenizer::decode;
    using Tokenizer::encode;
    // Overriding one overload hides any others of the same name in the base class; the using
    // declarations above keep those callable on a TokenizerBridge.
    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override;
    std::string decode(std::span<const TokenId> tokenIds, bool skipSpecialTokens) const override;
    std::optional<TokenId> convertTokenToId(std::string_view token) const override;
    std::optional<std::string> convertIdToToken(TokenId id) const override;
    std::optional<std::string> bosToken() const override;
    std::optional<std::string> eosToken() const override;
    std::optional<std::string> unknownToken() const override;
    // The library's missing-template error becomes TokenizerError(missingChatTemplate); other
    // errors pass through unchanged.
    std::vector<TokenId> applyChatTemplate(const nlohmann::json& messages, const nlohmann::json* tools,
                                           const nlohmann::json* additionalContext) const override;

    // The reference stays valid as long as this bridge, or another owner of the shared pointer, is
    // alive.
    const tokenizers::Tokenizer& library() const { return *tokenizer_; }

private:
    std::shared_ptr<const tokenizers::Tokenizer> tokenizer_;
};

class HuggingFaceTokenizerLoader final : public TokenizerLoader {
public:
    std::shared_ptr<Tokenizer> load(const std::filesystem::path& directory) const override;
};

} // namespace pellucor
