#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace vandrel {

/// The engine's fonts; the raw value is the font key written into glyph items.
enum class FontId : uint8_t {
    amsRegular, caligraphicRegular, frakturRegular, frakturBold, mainBold, mainBoldItalic, mainItalic,
    mainRegular, mathBoldItalic, mathItalic, sansSerifBold, sansSerifItalic, sansSerifRegular,
    scriptRegular, size1Regular, size2Regular, size3Regular, size4Regular, typewriterRegular,
    cjkRegular, cjkFallback, emojiFallback
};
inline constexpr int kFontCount = 22;

std::string_view rawValue(FontId f);
std::optional<FontId> fontIdFrom(std::string_view raw);

/// Metrics of one glyph, in em.
struct CharMetrics {
    double depth = 0, height = 0, italic = 0, skew = 0, width = 0;
    bool operator==(const CharMetrics&) const = default;
};

/// Where a renderer finds a glyph: a Type 1 font file stem, the glyph's position in that font's
/// built-in encoding, and how far (em, y downward) it is drawn from the metrics' baseline.
struct GlyphSource {
    const char* fileStem = nullptr;  ///< null for a blank (space) glyph
    uint8_t position = 0;
    double shift = 0;
};

/// Exact lookup in the metric tables; no fallback.
std::optional<CharMetrics> metrics(FontId font, uint32_t codepoint);
/// With the look-alike fallback for some Latin-1 and Cyrillic letters.
std::optional<CharMetrics> metricsWithFallback(FontId font, uint32_t codepoint);
/// With the look-alike fallback and, in text mode, the metrics of "M" for letters of other scripts.
std::optional<CharMetrics> metrics(FontId font, uint32_t codepoint, bool isTextMode);
/// The glyph to draw for a code point placed in a font (after `ttfGlyphScalar`).
std::optional<GlyphSource> glyphSource(FontId font, uint32_t scalar);
/// The pieces of an extensible delimiter in Size4-Regular: top, repeat, bottom, middle (0 = none).
struct ExtensibleRecipe { uint32_t top = 0, repeat = 0, bottom = 0, middle = 0; };
std::optional<ExtensibleRecipe> extensibleRecipe(uint32_t codepoint);

/// What a font's own program puts between two neighbouring letters: a kern (em) or a ligature
/// that replaces both (code point, 0 = none). Absent when the pair has neither.
struct LigKern { double kern = 0; uint32_t ligature = 0; };
std::optional<LigKern> ligKern(FontId font, uint32_t left, uint32_t right);

struct MathAlphanumeric { FontId font; uint32_t metric; };
std::optional<MathAlphanumeric> mathAlphanumeric(uint32_t codepoint);
/// The scalar drawn for a glyph item's code point in a font.
uint32_t ttfGlyphScalar(FontId font, uint32_t displayCharCode);

/// The scripts whose letters may borrow the metrics of M in text mode, in table order.
enum class UnicodeScriptClass : uint8_t { latin, cyrillic, armenian, brahmic, georgian, cjk, hangul };
inline constexpr UnicodeScriptClass allUnicodeScriptClasses[] = {
    UnicodeScriptClass::latin,    UnicodeScriptClass::cyrillic, UnicodeScriptClass::armenian, UnicodeScriptClass::brahmic,
    UnicodeScriptClass::georgian, UnicodeScriptClass::cjk,      UnicodeScriptClass::hangul};
/// The first script in table order with a range holding the code point.
std::optional<UnicodeScriptClass> unicodeScript(uint32_t codepoint);
/// The case name ("latin", "cjk", ...), and the script of exactly such a name.
std::string_view rawValue(UnicodeScriptClass script);
std::optional<UnicodeScriptClass> unicodeScriptFrom(std::string_view rawValue);

/// The typesetting constants of one size class (0 text, 1 script, 2 scriptscript).
struct MathConstants {
    double slant, space, stretch, shrink, xHeight, quad, extraSpace, num1, num2, num3, denom1, denom2,
        sup1, sup2, sup3, sub1, sub2, supDrop, subDrop, delim1, delim2, axisHeight, defaultRuleThickness,
        bigOpSpacing1, bigOpSpacing2, bigOpSpacing3, bigOpSpacing4, bigOpSpacing5, sqrtRuleThickness, ptPerEm,
        doubleRuleSep, arrayRuleWidth, fboxsep, fboxrule;
    double cssEmPerMu() const { return quad / 18.0; }
    static const MathConstants& forSize(int index);
};

} // namespace vandrel
