#pragma once

// Colours code with one fixed theme and memoises the result per language word and code. Two
// process-wide instances: `light` (theme "xcode") and `dark` (theme "atom-one-dark"). Used from
// the main thread only.

#include "Rendering/CodeHighlighting.h"
#include "Rendering/SyntaxHighlighter.h"
#include "Rendering/TwoGenerationCache.h"

#include <memory>
#include <optional>
#include <string>

namespace brindle {

class ThemedCodeHighlighter final : public CodeHighlighting {
public:
    static ThemedCodeHighlighter& light();
    static ThemedCodeHighlighter& dark();

    /// `component` may be absent (it could not be created): every call then gives plain text.
    ThemedCodeHighlighter(std::unique_ptr<SyntaxHighlighter> component, std::string_view theme);

    StyledText highlightCode(std::string_view code, std::optional<std::string_view> language) override;

    /// One uncached highlighting pass; nothing for an unknown language or a missing component.
    std::optional<StyledText> highlightedAttributedString(std::string_view code,
                                                          std::optional<std::string_view> language) const;
    /// The name handed to the component for a language word (common short names mapped).
    static std::optional<std::string> normalized(std::optional<std::string_view> language);
    /// The cache key: the language word as passed (empty when none), NUL, then the code.
    static std::string cacheKey(std::string_view code, std::optional<std::string_view> language);

    TwoGenerationCache<std::string, StyledText> cache{300};

private:
    std::unique_ptr<SyntaxHighlighter> component_;
};

} // namespace brindle
