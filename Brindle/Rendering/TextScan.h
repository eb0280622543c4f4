#pragma once

// Small UTF-8 helpers shared by the segmenter, the highlighter and the math rewrite. Text is
// walked by scalars; invalid bytes decode as U+FFFD one byte at a time, so every walk ends.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::textscan {

/// Decodes the scalar at `pos`; `length` receives its byte length (at least 1 when pos < size).
char32_t decodeAt(std::string_view text, std::size_t pos, std::size_t& length);

/// Appends the UTF-8 form of a scalar.
void appendScalar(std::string& out, char32_t c);

/// Space separators (Unicode category Zs) and the tab.
bool isSpaceOrTab(char32_t c);
/// White space and line breaks (the White_Space property).
bool isWhiteSpace(char32_t c);
/// Letters and numbers of any script.
bool isLetterOrNumber(char32_t c);
/// Scalars with the Unicode Math property (math symbols and the math letter blocks).
bool isMathScalar(char32_t c);

std::string_view trimSpacesAndTabs(std::string_view text);
std::string_view trimWhiteSpace(std::string_view text);

/// The first `count` user-perceived characters of the text.
std::string_view prefixCharacters(std::string_view text, std::size_t count);
/// Number of user-perceived characters.
std::size_t characterCount(std::string_view text);

/// Full Unicode lower-casing.
std::string lowercased(std::string_view text);

/// Splits at every "\n" (a text ending in "\n" gives a last empty piece).
std::vector<std::string_view> splitLines(std::string_view text);

} // namespace brindle::textscan
