#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tokenizers {

/// A small backtracking regular-expression engine for the split patterns of tokenizer files:
/// alternation, groups, inline case folding `(?i:...)`, classes with `\p{..}` Unicode
/// categories, `\s \d \w`, greedy and lazy quantifiers, and look-ahead. Matching runs on
/// decoded scalars with a step budget, so no pattern can hang on any input.
class Regex {
public:
    /// Compiles `pattern`; throws TokenizerFileError for syntax this engine does not read.
    explicit Regex(std::string_view pattern);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    /// Every non-overlapping, non-empty leftmost match in `text[0, n)`, as scalar index ranges.
    void findAll(const char32_t* text, size_t n, std::vector<std::pair<uint32_t, uint32_t>>& out) const;
    /// Every match in UTF-8 text, as byte ranges.
    std::vector<std::pair<size_t, size_t>> findAll(std::string_view text) const;

    const std::string& pattern() const { return source; }

    struct Program;

private:
    std::string source;
    std::unique_ptr<Program> program;
    // A hand-written scanner for the well-known split patterns (same matches, several times
    // faster than the general engine), or null.
    void (*scanner)(const char32_t*, size_t, std::vector<std::pair<uint32_t, uint32_t>>&) = nullptr;
};

} // namespace tokenizers
