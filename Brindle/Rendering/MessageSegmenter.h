#pragma once

// Cuts a reply at its fenced blocks into Markdown runs and artifacts. A pure function of the
// text: a reply that is still streaming is segmented again at every update, and a fence still
// open at its end yields an artifact marked incomplete.

#include "Rendering/RenderBlock.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

class MessageSegmenter {
public:
    /// The blocks of the text in reading order; an empty or blank text gives none.
    static std::vector<RenderBlock> segment(std::string_view text);

    struct OpeningFence {
        char marker = '`';
        std::size_t runLength = 0;
        std::size_t indentation = 0;
        std::optional<std::string> language;
    };
    static std::optional<OpeningFence> parseOpeningFence(std::string_view line);
    static bool isMarkdownDocumentFence(const std::optional<std::string>& language);
    static bool isArtifact(const std::optional<std::string>& language, std::string_view content);
    /// Code long enough to be shown as a card: more than 1,199 bytes or more than 15 lines.
    static bool isLongCode(std::string_view content);
    /// The text up to (not including) the line break that ends its `count`th line.
    static std::string_view firstLines(std::string_view text, std::size_t count);
    static std::size_t lineCount(std::string_view text);
    static Artifact makeArtifact(std::int64_t id, const std::optional<std::string>& language, std::string content,
                                 bool complete);
    static std::string title(Artifact::Kind kind, const std::optional<std::string>& language, std::string_view content);
};

} // namespace brindle
