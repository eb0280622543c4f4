/*
 * Builds the tokenizer's common helpers on the virtual encode, decode and lookup calls, so they
 * work for every implementation. Special tokens are recognised by comparing two decodings.
 */
#include "PellucorCommon/Tokenizer.h"

#include "PellucorCommon/NaiveStreamingDetokenizer.h"

#include <algorithm>

namespace pellucor {

TokenizerError::TokenizerError(Kind kind)
    : std::runtime_error("This tokenizer does not have a chat template."), kind_(kind) {}

std::unique_ptr<StreamingDetokenizer> Tokenizer::makeStreamingDetokenizer() const {
    return std::make_unique<NaiveStreamingDetokenizer>(shared_from_this());
}

std::optional<TokenId> Tokenizer::eosTokenId() const {
    auto t = eosToken();
    if (!t) return std::nullopt;
    return convertTokenToId(*t);
}

std::optional<TokenId> Tokenizer::unknownTokenId() const {
    auto t = unknownToken();
    if (!t) return std::nullopt;
    return convertTokenToId(*t);
}

std::optional<TokenId> Tokenizer::singleTokenID(std::string_view text) const {
    auto isUnknown = [&](TokenId id) {
        auto unknown = unknownTokenId();
        return unknown.has_value() && *unknown == id;
    };
    if (auto id = convertTokenToId(text)) {
        // A lookup may answer with the unknown token, which does not spell the text; that ends the
        // search without trying to encode.
        if (isUnknown(*id)) return std::nullopt;
        return id;
    }
    auto ids = encode(text, false);
    if (ids.size() != 1 || isUnknown(ids[0])) return std::nullopt;
    return ids[0];
}

bool Tokenizer::containsSpecialToken(std::span<const TokenId> ids) const {
    // Skipping special tokens changes the decoded text only if the ids hold one that decodes to
    // something.
    return decode(ids, false) != decode(ids, true);
}

std::optional<std::vector<std::string>> Tokenizer::specialTokenNames(std::string_view imageLabel) const {
    std::string text = "[";
    text.append(imageLabel);
    text.push_back(']');
    auto ids = encode(text, false);
    if (!containsSpecialToken(ids)) return std::nullopt;
    std::vector<std::string> names;
    for (TokenId id : ids) {
        // Each id is tested alone to find which ones are special; repeated names are listed once,
        // in order of first appearance.
        TokenId one[1] = {id};
        if (!containsSpecialToken(one)) continue;
        std::string name = convertIdToToken(id).value_or("token " + std::to_string(id));
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

} // namespace pellucor
