#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vandrel {

/// A colour of four float channels, not clamped.
struct Color {
    float r = 0, g = 0, b = 0, a = 1;

    static Color black() { return {0, 0, 0, 1}; }
    static Color white() { return {1, 1, 1, 1}; }

    /// The full grammar: "[model]value", hexadecimal, then names.
    static std::optional<Color> parse(std::string_view text);
    static std::optional<Color> fromHex(std::string_view text);
    static std::optional<Color> fromName(std::string_view text);
    static std::optional<Color> fromModel(std::string_view model, std::string_view value);

    /// "#rrggbb" when opaque, else "rgba(R, G, B, A.AA)".
    std::string description() const;

    bool operator==(const Color& o) const { return r == o.r && g == o.g && b == o.b && a == o.a; }
    size_t hash() const;
};

/// The text lower-cased as far as a comparison with ASCII names needs: ASCII letters, and the
/// Kelvin sign (U+212A), the only other character whose lower case is an ASCII letter (k).
std::string lowercasedForAsciiNames(std::string_view text);

} // namespace vandrel
