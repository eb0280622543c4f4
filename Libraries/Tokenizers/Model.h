#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simdjson::dom { class element; }

namespace tokenizers {

/// The vocabulary model of a tokenizer (BPE, Unigram, WordPiece, WordLevel): turns one
/// pre-tokenized piece into token ids, and maps between ids and vocabulary texts.
class Model {
public:
    virtual ~Model() = default;
    virtual void tokenize(const std::string& piece, std::vector<int32_t>& out) const = 0;
    /// Tokenizes raw bytes that a byte-level pre-tokenizer would map to characters first.
    virtual void tokenizeByteLevel(std::string_view bytes, std::vector<int32_t>& out) const;
    virtual std::optional<int32_t> tokenToId(std::string_view token) const = 0;
    virtual const std::string* idToToken(int32_t id) const = 0;
    /// One past the largest id of the vocabulary.
    virtual size_t vocabSize() const = 0;
    /// The model's unknown token, when it has one.
    virtual std::optional<std::string> unknownToken() const { return std::nullopt; }

    /// Builds the model described by the "model" object of tokenizer.json.
    static std::unique_ptr<Model> fromJson(const simdjson::dom::element& e);
};

} // namespace tokenizers
