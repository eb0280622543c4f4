#pragma once
// Small Unicode helpers of the engine's text code: UTF-8 to scalars and back, and the
// character classes the tool-call parsers use.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace skerrow::unicode {

/// The scalars of UTF-8 text; every malformed byte becomes U+FFFD.
std::u32string decode(std::string_view utf8);
/// Appends the UTF-8 form of one scalar (surrogates and values past U+10FFFF become U+FFFD).
void append(std::string& out, char32_t c);
std::string encode(std::u32string_view text);

bool isWhiteSpace(char32_t c);
bool isLetter(char32_t c);
bool isNumber(char32_t c);

/// `text` without leading and trailing white space (line breaks included).
std::string trimmed(std::string_view text);

/// Byte offsets at which the user-perceived characters (extended grapheme clusters) of UTF-8
/// text start, followed by text.size(). A malformed byte is a character of its own.
std::vector<size_t> characterStarts(std::string_view utf8);
/// The text in Unicode Normalization Form C, so that canonically equivalent texts compare equal
/// byte for byte. Malformed UTF-8 is returned unchanged.
std::string composed(std::string_view utf8);

}  // namespace skerrow::unicode
