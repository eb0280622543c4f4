/*
 * Computes style transitions by table lookup and bit arithmetic on the enum's numeric value, so
 * the three tables must follow the order of MathStyle.
 */
#include "Vandrel/Types/MathStyle.h"

namespace vandrel {
namespace {
using S = MathStyle;
// Superscripts go from display or text to script and from there to scriptScript, where they stay.
// Crampedness is kept: textCramped, index 3, gives scriptCramped.
constexpr S kSup[] = {S::script, S::scriptCramped, S::script, S::scriptCramped, S::scriptScript,
                      S::scriptScriptCramped, S::scriptScript, S::scriptScriptCramped};
constexpr S kNum[] = {S::text, S::textCramped, S::script, S::scriptCramped, S::scriptScript,
                      S::scriptScriptCramped, S::scriptScript, S::scriptScriptCramped};
constexpr std::string_view kNames[] = {"display", "displayCramped", "text", "textCramped",
                                       "script", "scriptCramped", "scriptScript", "scriptScriptCramped"};
} // namespace

MathStyle superscriptStyle(MathStyle s) { return kSup[styleIndex(s)]; }
// The superscript style, then cramped: text gives script, 4, and 4 | 1 is 5, scriptCramped.
MathStyle subscriptStyle(MathStyle s) { return crampedStyle(kSup[styleIndex(s)]); }
MathStyle numeratorStyle(MathStyle s) { return kNum[styleIndex(s)]; }
MathStyle denominatorStyle(MathStyle s) { return crampedStyle(kNum[styleIndex(s)]); }
// Setting the low bit leaves an already cramped style unchanged.
MathStyle crampedStyle(MathStyle s) { return static_cast<MathStyle>(styleIndex(s) | 1); }
MathStyle textEquivalent(MathStyle s) {
    if (isDisplay(s)) return s;
    return isCramped(s) ? MathStyle::textCramped : MathStyle::text;
}
std::string_view toString(MathStyle s) { return kNames[styleIndex(s)]; }
std::optional<MathStyle> mathStyleFrom(std::string_view name) {
    // The match is exact and case-sensitive; the index found is the enum value.
    for (int i = 0; i < 8; ++i)
        if (kNames[i] == name) return static_cast<MathStyle>(i);
    return std::nullopt;
}

} // namespace vandrel
