#pragma once

// Unicode helpers of the chat history: user-perceived characters, trimming, case and diacritic
// folding. Invalid UTF-8 is treated byte by byte rather than refused.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace brindle::text {

// The text cut into extended grapheme clusters; only the first `limit` of them when there are more.
std::vector<std::string_view> graphemes(std::string_view s, std::size_t limit = std::string_view::npos);
// Trims white space at both ends; line breaks too when `lineBreaks` is true.
std::string trim(std::string_view s, bool lineBreaks = true);
// Each line feed replaced by one space.
std::string joinLines(std::string_view s);
// A count in decimal digits with a comma between each group of three ("167,725,532"), whatever
// the process's locale: the window's texts are English.
std::string groupedDigits(unsigned long long n);
// The default lower-case mapping, locale-independent.
std::string lowercased(std::string_view s);
// Case- and diacritic-insensitive form used for containment.
std::string folded(std::string_view s);

} // namespace brindle::text
