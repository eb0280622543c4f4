#pragma once

// The code-highlighter hook of the Markdown views: called once for every fenced code block drawn,
// with its code and language word, and drawing what comes back.

#include "Rendering/StyledText.h"

#include <optional>
#include <string_view>

namespace brindle {

class CodeHighlighting {
public:
    virtual ~CodeHighlighting() = default;
    /// Never fails; the worst case is the code as plain text.
    virtual StyledText highlightCode(std::string_view code, std::optional<std::string_view> language) = 0;
};

/// The code as plain text, verbatim; used for the block that is still streaming.
class PlainCodeSyntaxHighlighter final : public CodeHighlighting {
public:
    StyledText highlightCode(std::string_view code, std::optional<std::string_view>) override {
        return StyledText::plain(std::string(code));
    }
};

} // namespace brindle
