#pragma once
// Internal: Python's str case methods (full mappings, titlecase, final sigma, case folding).
#include <string>
#include <string_view>

namespace tokenizers::jinja::casing {

std::string upper(std::string_view s);
std::string lower(std::string_view s);
std::string title(std::string_view s);      ///< str.title(): words start after any uncased character
std::string capitalize(std::string_view s); ///< first character titlecased, the rest lowercased
std::string swapcase(std::string_view s);
std::string casefold(std::string_view s);
bool isUpper(std::string_view s); ///< some cased character, and none lowercase or titlecase
bool isLower(std::string_view s); ///< some cased character, and none uppercase or titlecase
/// One character's full uppercase form (as "x".upper()).
std::string upperChar(char32_t c);

} // namespace tokenizers::jinja::casing
