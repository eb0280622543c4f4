#pragma once
#include <memory>
#include <string>

namespace simdjson::dom { class element; }

namespace tokenizers {

/// Rewrites text before it is split and tokenized (Unicode forms, case, stripping, replacing).
class Normalizer {
public:
    virtual ~Normalizer() = default;
    virtual void normalize(std::string& text) const = 0;

    /// Builds the normalizer described by a "normalizer" object of tokenizer.json.
    static std::unique_ptr<Normalizer> fromJson(const simdjson::dom::element& e);
};

} // namespace tokenizers
