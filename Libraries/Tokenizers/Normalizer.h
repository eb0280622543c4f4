#pragma once
#include <cstddef>
#include <memory>
#include <string>

namespace simdjson::dom { class element; }

namespace tokenizers {

/// How large normalizing or decoding may make a text of `size` bytes. The normalizers and
/// decoders of real tokenizers make a text a few times larger at most; replacements that feed each
/// other (each "l" to "ll", forty times over) would make it fill the memory.
inline size_t textGrowthLimit(size_t size) { return 64 * size + 4096; }

/// Rewrites text before it is split and tokenized (Unicode forms, case, stripping, replacing).
class Normalizer {
public:
    virtual ~Normalizer() = default;
    /// Rewrites `text`; throws TokenizerFileError when it would grow past `limit` bytes.
    virtual void normalize(std::string& text, size_t limit) const = 0;
    /// The same, within textGrowthLimit of the text's size.
    void normalize(std::string& text) const { normalize(text, textGrowthLimit(text.size())); }

    /// Builds the normalizer described by a "normalizer" object of tokenizer.json.
    static std::unique_ptr<Normalizer> fromJson(const simdjson::dom::element& e);
};

} // namespace tokenizers
