#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace simdjson::dom { class element; }

namespace tokenizers {

/// Turns vocabulary texts back into text: undoes byte-level mapping, metaspace, byte fallback,
/// word-piece prefixes and the like. Works on the list of token texts, as decoders chain.
class Decoder {
public:
    virtual ~Decoder() = default;
    /// Rewrites the token texts; throws TokenizerFileError when together they would grow past
    /// `limit` bytes.
    virtual void decode(std::vector<std::string>& tokens, size_t limit) const = 0;
    /// The same, within textGrowthLimit of the texts' total size.
    void decode(std::vector<std::string>& tokens) const;

    /// Builds the decoder described by a "decoder" object of tokenizer.json.
    static std::unique_ptr<Decoder> fromJson(const simdjson::dom::element& e);
};

/// Undoes the spaces that English tokenization put before punctuation and contractions.
std::string cleanUpTokenization(std::string s);

} // namespace tokenizers
