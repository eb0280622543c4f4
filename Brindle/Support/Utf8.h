#pragma once

// UTF-8 checks and character counts for the attachment readers. A character is an extended
// grapheme cluster.

#include <cstddef>
#include <string>
#include <string_view>

namespace brindle::utf8 {

/// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool isValid(std::string_view bytes);
/// Decodes, replacing each ill-formed or unfinished sequence (its maximal subpart) by U+FFFD.
std::string decodeLossy(std::string_view bytes);
/// Byte length of the well-formed sequence starting at `pos`, or 0 when it is ill-formed or cut.
std::size_t sequenceLength(std::string_view bytes, std::size_t pos);

/// Counts characters incrementally across appended pieces of one text.
class CharacterCounter {
public:
    /// Counts the characters that the piece starts or adds; returns the running total.
    std::size_t feed(std::string_view piece);
    std::size_t count() const { return count_; }

private:
    std::size_t count_ = 0;
    int state_ = 0;
    char32_t previous_ = 0;
    bool started_ = false;
};

/// The first `count` characters of valid UTF-8 text.
std::string_view prefixCharacters(std::string_view text, std::size_t count);

} // namespace brindle::utf8
