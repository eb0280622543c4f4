/*
 * Defines the math styles and answers questions about them from their numeric value alone, with
 * larger numbers standing for smaller sizes.
 */
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vandrel {

/// TeX's eight math styles; the normal form of each is even, its cramped form the next one.
enum class MathStyle : uint8_t {
    // The order is part of the contract: the predicates below compare ranges and parity, and the
    // lookup tables are indexed by these values.
    display, displayCramped, text, textCramped, script, scriptCramped, scriptScript, scriptScriptCramped
};

inline constexpr std::array<MathStyle, 8> kAllMathStyles = {
    MathStyle::display, MathStyle::displayCramped, MathStyle::text, MathStyle::textCramped,
    MathStyle::script, MathStyle::scriptCramped, MathStyle::scriptScript, MathStyle::scriptScriptCramped};

inline int styleIndex(MathStyle s) { return static_cast<int>(s); }
inline bool isDisplay(MathStyle s) { return styleIndex(s) < 2; }
inline bool isCramped(MathStyle s) { return styleIndex(s) % 2 == 1; }
inline bool isTight(MathStyle s) { return styleIndex(s) >= 4; }
// Values 0 to 3 share full size, 4 and 5 give 1, 6 and 7 give 2; cramping does not affect size.
inline int sizeIndex(MathStyle s) { return styleIndex(s) < 4 ? 0 : styleIndex(s) < 6 ? 1 : 2; }
inline double sizeMultiplier(MathStyle s) { return sizeIndex(s) == 0 ? 1.0 : sizeIndex(s) == 1 ? 0.7 : 0.5; }

MathStyle superscriptStyle(MathStyle s);
MathStyle subscriptStyle(MathStyle s);
MathStyle numeratorStyle(MathStyle s);
MathStyle denominatorStyle(MathStyle s);
MathStyle crampedStyle(MathStyle s);
MathStyle textEquivalent(MathStyle s);

std::string_view toString(MathStyle s);
std::optional<MathStyle> mathStyleFrom(std::string_view name);

} // namespace vandrel
