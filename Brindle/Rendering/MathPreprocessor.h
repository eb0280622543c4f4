#pragma once

// Rewrites the TeX of a Markdown answer into image links of the internal "brindlemath" scheme,
// which the math image providers typeset. Conservative: code (fences, indented blocks, inline
// spans) is never touched and amounts of money stay text. A formula the TeX engine cannot parse
// becomes a link too: the image providers draw its source as monospaced text. Pure functions;
// safe on any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brindle {

class MathPreprocessor {
public:
    /// The whole rewrite; the text comes back unchanged when it holds no math character.
    static std::string preprocess(std::string_view text);
    /// True when the text holds one of "$", "\", "`", "Π", "Σ", "∏", "∑", "∫".
    static bool hasPotentialMath(std::string_view text);
    /// URL-safe Base64 of the UTF-8 bytes, without padding.
    static std::string base64URL(std::string_view tex);
    /// The inverse of base64URL; nothing for invalid Base64 or invalid UTF-8.
    static std::optional<std::string> decodeBase64URL(std::string_view payload);
    /// The inline or display link of one TeX string (no validation).
    static std::string math(std::string_view tex, bool display);

    // The steps of the pipeline, exposed for tests.
    static std::string convertMathFences(std::string_view text);
    static std::string repairAccidentalIndentedMath(std::string_view text);
    static std::string transformOutsideCodeBlocks(std::string_view text);
    static std::string transformOutsideInlineCode(std::string_view stretch);
    static std::string transform(std::string_view piece);
    static std::string replacingSingleDollarMath(std::string_view text);
    static std::optional<std::string> renderSingleDollarMath(std::string_view latex, bool hasTrailingSpaceBeforeClose,
                                                             bool nextIsAlnum);
    static std::string wrapUnicodeBigOperators(std::string_view text);
    static std::string convertBareBoxed(std::string_view text);
    static bool isStandalone(std::string_view text, std::size_t begin, std::size_t end);

    static bool looksLikeSourceCode(std::string_view s);
    static bool looksLikeBareLatexEquation(std::string_view s);
    static bool looksLikePairedPipeAbs(std::string_view s);
    static bool containsMathUnicode(std::string_view s);
    static std::string mathItalic(std::string_view s);
    static bool hasPotentialIndentedLine(std::string_view text);
    static std::optional<std::string> removeSingleCodeIndent(std::string_view line);
    static bool isIndentedCodeLine(std::string_view line);

    using Range = std::pair<std::size_t, std::size_t>; ///< byte offsets [first, second)
    static std::vector<Range> protectedCodeBlockRanges(std::string_view text);
    static std::vector<Range> inlineCodeSpanRanges(std::string_view stretch);
};

} // namespace brindle
