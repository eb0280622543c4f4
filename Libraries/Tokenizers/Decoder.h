#pragma once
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
    virtual void decode(std::vector<std::string>& tokens) const = 0;

    /// Builds the decoder described by a "decoder" object of tokenizer.json.
    static std::unique_ptr<Decoder> fromJson(const simdjson::dom::element& e);
};

/// Undoes the spaces that English tokenization put before punctuation and contractions.
std::string cleanUpTokenization(std::string s);

} // namespace tokenizers
