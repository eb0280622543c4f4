#pragma once
#include <memory>
#include <string>
#include <vector>

namespace simdjson::dom { class element; }

namespace tokenizers {

class Regex;

/// Splits normalized text into the pieces the model tokenizes one at a time.
class PreTokenizer {
public:
    virtual ~PreTokenizer() = default;
    /// Replaces `pieces` by their splits. `startsText` tells whether the first piece begins the
    /// whole input (some schemes add a prefix only there).
    virtual void preTokenize(std::vector<std::string>& pieces, bool startsText) const = 0;
    /// When this pre-tokenizer is exactly "split at the matches of a regular expression, keep
    /// matches and gaps, then map bytes to byte-level characters", that expression (the
    /// encoder then takes a faster path); else null.
    virtual const Regex* byteLevelSplit() const { return nullptr; }

    /// Builds the pre-tokenizer described by a "pre_tokenizer" object of tokenizer.json.
    static std::unique_ptr<PreTokenizer> fromJson(const simdjson::dom::element& e);
};

} // namespace tokenizers
