#pragma once

// Character-level helpers over UTF-8 text. A "character" is an extended grapheme cluster; a
// whitespace character is one whose first scalar has the Unicode White_Space property.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace pellucor::unicode {

// Byte offsets at which characters start, followed by text.size(). Invalid UTF-8 bytes count as
// characters of their own.
std::vector<std::size_t> characterBoundaries(std::string_view text);

// Number of characters in the text.
std::size_t characterCount(std::string_view text);

// Whether the character starting at the given text is whitespace (its first scalar has the
// White_Space property, see text::isWhitespace).
bool startsWithWhitespace(std::string_view text);

// The last character of the text (empty when the text is empty).
std::string_view lastCharacter(std::string_view text);

// True when the text has a last character and it is not whitespace.
bool endsInVisibleCharacter(std::string_view text);

// Whether the last character is exactly U+FFFD (the mark of an incomplete multi-byte sequence).
bool endsWithReplacementCharacter(std::string_view text);

std::string_view trimLeadingWhitespace(std::string_view text);
std::string_view trimTrailingWhitespace(std::string_view text);
std::string_view trimWhitespace(std::string_view text);

// Number of leading bytes of `a` covering the scalars on which `a` and `b` agree.
std::size_t commonScalarPrefixBytes(std::string_view a, std::string_view b);

// Length in bytes of the tail of `text` to hold back because it may be the start of one of the
// patterns: the longest suffix that is a proper prefix of a pattern, widened back to a character
// boundary so that only whole characters are held. Matching is by bytes, so no occurrence can be
// missed whatever the split of the text into chunks.
std::size_t heldBackSuffixBytes(std::string_view text, const std::vector<std::string>& patterns);

// Offset of the start of the character containing byte `offset` (a character boundary at or
// before it).
std::size_t characterStartAtOrBefore(std::string_view text, std::size_t offset);

// Whether the text is only letters, numbers (Unicode categories L* and N*) and "_".
bool isLabelWord(std::string_view text);

} // namespace pellucor::unicode
