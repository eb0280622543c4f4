#pragma once

// Turns a reply into the flat run of blocks the message view draws: each paragraph, heading,
// list item, table, rule, code block, display formula and artifact is one block, with its inline
// content as Qt rich text (inline formulas as "image://brindlemath/i/..." images) and its place
// in quotes and lists as depths. Built from cmark-gfm's tree, never from Qt's own Markdown.

#include "Rendering/Artifact.h"
#include "Rendering/MarkdownDocument.h"
#include "Rendering/StyledText.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

class CodeHighlighting;

struct MessageBlock {
    enum class Kind { paragraph, heading, code, math, rule, table, artifact };
    Kind kind = Kind::paragraph;
    int level = 0;             ///< heading level 1..6
    std::string html;          ///< inline content as rich text (paragraph, heading)
    int quoteDepth = 0;        ///< block quotes around the block
    int listDepth = 0;         ///< lists around the block
    std::string marker;        ///< "•", "3.", "☐", "☑" on the first block of a list item
    std::string language;      ///< code: the fence's language word as written
    std::string code;          ///< code: the raw code; math: the TeX; artifact: the content
    StyledText highlighted;    ///< code: the code with colour runs
    std::string mathSource;    ///< math: "image://brindlemath/d/<payload>" ("…/dark/d/…" in the dark appearance)
    double mathWidth = 0, mathHeight = 0; ///< math: size in points
    std::vector<std::vector<std::string>> tableRows; ///< table: rich text per cell, header row first
    std::string tableAlignments; ///< table: per column 'l', 'c', 'r' or ' ' (not given)
    Artifact artifact;         ///< artifact
    bool operator==(const MessageBlock&) const = default;
};

namespace MarkdownBlocks {
/// The blocks of one parsed document; code blocks are coloured by `highlighter`. `dark` picks the
/// dark appearance's formula colour and inline-code fill; with `lineBreaks` every line break
/// inside a paragraph is kept (a user's message reads as typed).
std::vector<MessageBlock> build(const MarkdownDocument& document, CodeHighlighting& highlighter, bool dark = false,
                                bool lineBreaks = false);
/// The text handed to the parser for the block still streaming: an odd "$" leaves the formula
/// it opens as typed text.
std::string preprocessStreamingFlush(std::string_view text);
/// The label of a code block: the language trimmed and lower-cased, or "code".
std::string codeLabel(std::string_view language);
/// The code as rich text, coloured by its runs.
std::string codeHtml(const StyledText& text);
/// "<img>" of an inline formula, sized from its rendering, in the appearance's formula colour.
std::string inlineMathImage(std::string_view payload, bool dark = false);
} // namespace MarkdownBlocks

} // namespace brindle
