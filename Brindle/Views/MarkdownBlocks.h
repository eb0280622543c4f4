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

/// An inline formula that a formula item draws over its slot in the text.
struct InlineFormula {
    std::string tex;
    double fontSize = 15;    ///< points per em
    std::string trailing;    ///< punctuation right after the formula, drawn with it
    std::string leading;     ///< an opening bracket or quote right before it, drawn with it
    bool operator==(const InlineFormula&) const = default;
};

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
    double mathWidth = 0, mathHeight = 0; ///< math: size in points, padding included
    double fontSize = 15;      ///< pixel size of the block's text (headings are larger)
    std::vector<InlineFormula> inlineFormulas; ///< paragraph, heading: the formulas of the slots, in text order
    std::vector<std::vector<std::string>> tableRows; ///< table: rich text per cell, header row first
    std::string tableAlignments; ///< table: per column 'l', 'c', 'r' or ' ' (not given)
    Artifact artifact;         ///< artifact
    std::size_t shownLines = 0; ///< artifact: the lines in `highlighted` (the first ones of a long code)
    bool operator==(const MessageBlock&) const = default;
};

/// How a document's blocks are written.
struct BlockStyle {
    bool dark = false;       ///< the dark appearance's formula colour and inline-code fill
    bool lineBreaks = false; ///< every line break inside a paragraph is kept (a user's message reads as typed)
    /// Formulas are drawn by formula items over the text: an inline formula leaves a transparent
    /// slot of its size in the text (an image of `kMathSlot`, listed in the block's
    /// `inlineFormulas`), with room for the punctuation that follows it, which is drawn with it so
    /// that it never wraps alone. Otherwise inline formulas are images in the text.
    bool mathItems = false;
    double fontSize = 15;    ///< the body text's pixel size
    /// Above zero, a code block as long as an answer's cards (more than 15 lines or 1,199 bytes)
    /// becomes a card of code that shows at most this many of its first lines; at zero every
    /// code block is laid out whole in the text.
    std::size_t codeCardLines = 0;
};

namespace MarkdownBlocks {
/// The blocks of one parsed document; code blocks are coloured by `highlighter`.
std::vector<MessageBlock> build(const MarkdownDocument& document, CodeHighlighting& highlighter, BlockStyle style);
std::vector<MessageBlock> build(const MarkdownDocument& document, CodeHighlighting& highlighter, bool dark = false,
                                bool lineBreaks = false);
/// The pixel size of a block's text: headings of levels 1 to 6 are 18 to 13 at a body size of 15,
/// except in a user's message, whose headings are bold lines of body size.
double textSize(MessageBlock::Kind kind, int level, double bodySize, bool userStyle);
/// The size of a formula among text of `textSize` pixels: the math fonts' small x-height is
/// brought up to the interface font's, so that letters of formula and text look alike in size.
double mathSize(double textSize);
/// The image of every inline formula's slot in the text: one transparent pixel, stretched to the slot.
inline constexpr std::string_view kMathSlot = "image://brindlemath/slot";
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
