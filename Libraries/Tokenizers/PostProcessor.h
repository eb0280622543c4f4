#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <vector>

namespace simdjson::dom { class element; }

namespace tokenizers {

/// Adds a tokenizer's special tokens (begin/end of sequence, class, separator) around the ids
/// of one encoded text.
class PostProcessor {
public:
    virtual ~PostProcessor() = default;
    virtual void process(std::vector<int32_t>& ids) const = 0;

    /// Builds the post-processor of a "post_processor" object of tokenizer.json; `lookup` maps
    /// token texts to ids (or -1) for processors that name their tokens.
    /// A post-processor that puts `before` in front of the ids and `after` behind them.
    static std::unique_ptr<PostProcessor> wrapping(std::vector<int32_t> before, std::vector<int32_t> after);

    static std::unique_ptr<PostProcessor> fromJson(const simdjson::dom::element& e,
                                                   const std::function<int32_t(std::string_view)>& lookup);
};

} // namespace tokenizers
