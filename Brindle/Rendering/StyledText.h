#pragma once

// Code with colour runs: what the highlighter returns and the views draw. It carries no font,
// so the code takes the font of the view that shows it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

/// What a stretch of code is, as far as colouring goes.
enum class TokenClass : std::uint8_t {
    plain, keyword, builtIn, literal, number, string, comment, meta, tag, attribute, variable, title
};

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct StyledRun {
    std::size_t start = 0;  ///< byte offset into the text
    std::size_t length = 0; ///< bytes
    TokenClass tokenClass = TokenClass::plain;
    std::optional<Rgb> color; ///< none: the view's own text colour
    bool operator==(const StyledRun&) const = default;
};

struct StyledText {
    std::string text;
    std::vector<StyledRun> runs; ///< cover the text in order; empty for plain text

    static StyledText plain(std::string text) { return StyledText{std::move(text), {}}; }
    bool operator==(const StyledText&) const = default;
};

} // namespace brindle
