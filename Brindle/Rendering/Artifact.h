#pragma once

// A fenced block of a reply that is shown as a card (preview and code) instead of inline code.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brindle {

struct Artifact {
    enum class Kind { code, html, svg, markdown };

    std::int64_t id = 0;                 ///< the block's position within the message
    Kind kind = Kind::code;
    std::optional<std::string> language; ///< the fence's language word as written
    std::string title;                   ///< shown in the card's header
    std::string content;                 ///< the lines between the fences, joined with "\n"
    bool isComplete = false;             ///< the closing fence was seen

    /// The kind named by a language word (case-insensitive); none or unknown gives `code`.
    static Kind kindFor(const std::optional<std::string>& language);
    /// The extension, without a dot, used when the content is saved to a file.
    std::string suggestedFileExtension() const;

    bool operator==(const Artifact&) const = default;
};

} // namespace brindle
