/*
 * Answers from static tables how large a character is in a font, which glyph draws it and how two
 * neighbours combine. Lookups by font and code point go through a hash index built on first use,
 * while the short tables are scanned in order. The metric functions are layered: the exact lookup
 * comes first, then a look-alike letter, then, in text mode, the size of M. Two of the name tables
 * are indexed by the numeric value of an enum from the header, so their rows must keep that enum's
 * order.
 */
#include "Vandrel/Font/FontId.h"

#include <algorithm>
#include <initializer_list>
#include <iterator>
#include <unordered_map>

namespace vandrel {
namespace {

// A font added to the enum must get its name at the same position here, and kFontCount must grow
// with it, because fontIdFrom turns the index straight back into a FontId.
constexpr std::string_view kRaw[kFontCount] = {
    "AMS-Regular", "Caligraphic-Regular", "Fraktur-Regular", "Fraktur-Bold", "Main-Bold", "Main-BoldItalic",
    "Main-Italic", "Main-Regular", "Math-BoldItalic", "Math-Italic", "SansSerif-Bold", "SansSerif-Italic",
    "SansSerif-Regular", "Script-Regular", "Size1-Regular", "Size2-Regular", "Size3-Regular", "Size4-Regular",
    "Typewriter-Regular", "CJK-Regular", "CJK-Fallback", "Emoji-Fallback"};

struct Row {
    int font;
    uint32_t cp;
    double depth, height, italic, skew, width;
    int file, position;
    double shift;
};
struct ExtRow { uint32_t cp, top, repeat, bottom, middle; };

#include "Vandrel/Font/MetricsData.inc"
// The `file` number of a metric row is an index into this list.
const char* const kFiles[] = {VANDREL_FONT_FILES};
#define VANDREL_METRIC_ROWS
// The same .inc is included once per table, and the macro defined just before selects the rows it
// expands to. Undefining the macro afterwards keeps these rows out of the next table.
const Row kRows[] = {
#include "Vandrel/Font/MetricsData.inc"
};
#undef VANDREL_METRIC_ROWS
#define VANDREL_EXTENSIBLE_ROWS
const ExtRow kExtRows[] = {
#include "Vandrel/Font/MetricsData.inc"
};
#undef VANDREL_EXTENSIBLE_ROWS
struct LigKernRow { int font; uint32_t left, right; double kern; uint32_t ligature; };
#define VANDREL_LIGKERN_ROWS
const LigKernRow kLigKernRows[] = {
#include "Vandrel/Font/MetricsData.inc"
};
#undef VANDREL_LIGKERN_ROWS

// The font takes the upper 32 bits and the code point the lower 32, so two different pairs cannot
// share a key.
uint64_t keyOf(int font, uint32_t cp) { return (uint64_t(font) << 32) | cp; }

// Filled once, on the first call. The stored pointers stay valid because kRows lives as long as
// the program. If a font and code point occur twice, the later row wins.
const std::unordered_map<uint64_t, const Row*>& table() {
    static const auto map = [] {
        std::unordered_map<uint64_t, const Row*> m;
        m.reserve(4096);
        for (const auto& r : kRows) m[keyOf(r.font, r.cp)] = &r;
        return m;
    }();
    return map;
}

const Row* find(FontId f, uint32_t cp) {
    const auto& t = table();
    auto it = t.find(keyOf(int(f), cp));
    return it == t.end() ? nullptr : it->second;
}

// Only the metrics of the returned letter are borrowed, through metricsWithFallback; glyphSource
// does not use this mapping.
std::optional<uint32_t> lookAlike(uint32_t cp) {
    switch (cp) {
    case 0xC5: return 'A'; case 0xD0: return 'D'; case 0xDE: return 'o';
    case 0xE5: return 'a'; case 0xF0: return 'd'; case 0xFE: return 'o';
    default: break;
    }
    static constexpr char kCaps[] = "ABBFAEK3NNKNMHONPCTyOXUhWWBXB3XR";
    static constexpr char kSmall[] = "abaryemennnnmnonpcoybxnnwwamaemr";
    // Capitals U+0410..U+042F, small letters U+0430..U+044F.
    if (cp >= 0x410 && cp <= 0x42F) {
        // U+0416 has offset 6, which gives K. Both strings need exactly 32 letters, one for each
        // code point of their range.
        return uint32_t(kCaps[cp - 0x410]);
    }
    if (cp >= 0x430 && cp <= 0x44F) return uint32_t(kSmall[cp - 0x430]);
    return std::nullopt;
}

// A run of styled characters starting at `base`: ten digits, 26 capitals, or 26 capitals followed
// directly by 26 small letters.
struct Block { uint32_t base; FontId font; bool digits; bool capsOnly; };
constexpr Block kBlocks[] = {
    {0x1D400, FontId::mainBold, false, false},      {0x1D434, FontId::mathItalic, false, false},
    {0x1D468, FontId::mathBoldItalic, false, false}, {0x1D49C, FontId::scriptRegular, false, true},
    {0x1D504, FontId::frakturRegular, false, false}, {0x1D538, FontId::amsRegular, false, true},
    {0x1D56C, FontId::frakturBold, false, false},    {0x1D5A0, FontId::sansSerifRegular, false, false},
    {0x1D5D4, FontId::sansSerifBold, false, false},  {0x1D608, FontId::sansSerifItalic, false, false},
    {0x1D670, FontId::typewriterRegular, false, false},
    {0x1D7CE, FontId::mainBold, true, false},        {0x1D7E2, FontId::sansSerifRegular, true, false},
    {0x1D7EC, FontId::sansSerifBold, true, false},   {0x1D7F6, FontId::typewriterRegular, true, false},
};

// Each row fills MathConstants by position, so its numbers must follow the order of the fields in
// the header.
const MathConstants kConstants[3] = {
    {0.25, 0, 0, 0, 0.431, 1, 0, 0.677, 0.394, 0.444, 0.686, 0.345, 0.413, 0.363, 0.289, 0.15, 0.247, 0.386, 0.05,
     2.39, 1.01, 0.25, 0.04, 0.111, 0.166, 0.2, 0.6, 0.1, 0.04, 10, 0.2, 0.04, 0.3, 0.04},
    {0.25, 0, 0, 0, 0.431, 1.171, 0, 0.732, 0.384, 0.471, 0.752, 0.344, 0.503, 0.431, 0.286, 0.143, 0.286, 0.353,
     0.071, 1.7, 1.157, 0.25, 0.049, 0.111, 0.166, 0.2, 0.611, 0.143, 0.04, 10, 0.2, 0.04, 0.3, 0.04},
    {0.25, 0, 0, 0, 0.431, 1.472, 0, 0.925, 0.387, 0.504, 1.025, 0.532, 0.504, 0.404, 0.294, 0.2, 0.4, 0.494, 0.1,
     1.98, 1.42, 0.25, 0.049, 0.111, 0.166, 0.2, 0.611, 0.143, 0.04, 10, 0.2, 0.04, 0.3, 0.04},
};

} // namespace

std::string_view rawValue(FontId f) { return kRaw[int(f)]; }

std::optional<FontId> fontIdFrom(std::string_view raw) {
    for (int i = 0; i < kFontCount; ++i)
        if (kRaw[i] == raw) return FontId(i);
    return std::nullopt;
}

std::optional<CharMetrics> metrics(FontId font, uint32_t cp) {
    const Row* r = find(font, cp);
    if (!r) return std::nullopt;
    return CharMetrics{r->depth, r->height, r->italic, r->skew, r->width};
}

std::optional<CharMetrics> metricsWithFallback(FontId font, uint32_t cp) {
    if (auto m = metrics(font, cp)) return m;
    if (auto alike = lookAlike(cp)) return metrics(font, *alike);
    return std::nullopt;
}

// In text mode U+0416 is measured as K if the font has one, and otherwise as M because it lies in
// the Cyrillic range. If the font has no M either, the result is still empty.
std::optional<CharMetrics> metrics(FontId font, uint32_t cp, bool isTextMode) {
    if (auto m = metricsWithFallback(font, cp)) return m;
    if (isTextMode && unicodeScript(cp)) return metrics(font, 'M');
    return std::nullopt;
}

std::optional<GlyphSource> glyphSource(FontId font, uint32_t scalar) {
    const Row* r = find(font, scalar);
    if (!r) return std::nullopt;
    GlyphSource s;
    // A negative file number marks a blank glyph, so it must be tested before it is used as an
    // index.
    s.fileStem = r->file < 0 ? nullptr : kFiles[r->file];
    s.position = uint8_t(r->position);
    s.shift = r->shift;
    return s;
}

std::optional<LigKern> ligKern(FontId font, uint32_t left, uint32_t right) {
    // Code points fit in 21 bits, so font, left and right pack into one key.
    auto key = [](int f, uint32_t l, uint32_t r) { return (uint64_t(f) << 42) | (uint64_t(l) << 21) | r; };
    // Here emplace keeps the first row when a pair is repeated, unlike the metric index, where the
    // last one wins.
    static const auto map = [&] {
        std::unordered_map<uint64_t, LigKern> m;
        m.reserve(std::size(kLigKernRows));
        for (const auto& r : kLigKernRows) m.emplace(key(r.font, r.left, r.right), LigKern{r.kern, r.ligature});
        return m;
    }();
    // A larger value would spill into the neighbouring bits of the key and could match a different
    // pair, so it is refused before the lookup.
    if (left > 0x10FFFF || right > 0x10FFFF) return std::nullopt;
    auto it = map.find(key(int(font), left, right));
    if (it == map.end()) return std::nullopt;
    return it->second;
}

std::optional<ExtensibleRecipe> extensibleRecipe(uint32_t cp) {
    for (const auto& e : kExtRows)
        if (e.cp == cp) return ExtensibleRecipe{e.top, e.repeat, e.bottom, e.middle};
    return std::nullopt;
}

std::optional<MathAlphanumeric> mathAlphanumeric(uint32_t cp) {
    // This letter is 36 past U+1D538, a block that accepts only its 26 capitals, so it needs its
    // own case ahead of the loop.
    if (cp == 0x1D55C) return MathAlphanumeric{FontId::amsRegular, 'k'};
    for (const auto& b : kBlocks) {
        if (cp < b.base) continue;
        // U+1D44E is 78 past the first base, beyond its 52 letters, but 26 past U+1D434, which
        // gives a small a in Math-Italic.
        uint32_t i = cp - b.base;
        if (b.digits) {
            if (i < 10) return MathAlphanumeric{b.font, '0' + i};
        } else if (i < (b.capsOnly ? 26u : 52u)) {
            return MathAlphanumeric{b.font, i < 26 ? 'A' + i : 'a' + (i - 26)};
        }
    }
    return std::nullopt;
}

uint32_t ttfGlyphScalar(FontId font, uint32_t c) {
    uint32_t out = c;
    // A styled letter becomes its plain letter only in the font that carries that style; in other
    // fonts the code point is kept.
    if (auto m = mathAlphanumeric(c); m && m->font == font) out = m->metric;
    // Surrogates and values past U+10FFFF are not Unicode scalars, so they turn into the
    // replacement character.
    if ((out >= 0xD800 && out <= 0xDFFF) || out >= 0x110000) out = 0xFFFD;
    return out;
}

namespace {

struct ScriptBlocks {
    UnicodeScriptClass script;
    const char* name;
    std::initializer_list<std::pair<uint32_t, uint32_t>> blocks;
};

// The Latin ranges start at U+0100, so a Latin-1 letter that has no metrics of its own does not
// borrow those of M.
const ScriptBlocks scriptData[] = {
    {UnicodeScriptClass::latin, "latin", {{0x100, 0x24F}, {0x300, 0x36F}}},
    {UnicodeScriptClass::cyrillic, "cyrillic", {{0x400, 0x4FF}}},
    {UnicodeScriptClass::armenian, "armenian", {{0x530, 0x58F}}},
    {UnicodeScriptClass::brahmic, "brahmic", {{0x900, 0x109F}}},
    {UnicodeScriptClass::georgian, "georgian", {{0x10A0, 0x10FF}}},
    {UnicodeScriptClass::cjk, "cjk", {{0x3000, 0x30FF}, {0x4E00, 0x9FAF}, {0xFF00, 0xFF60}}},
    {UnicodeScriptClass::hangul, "hangul", {{0xAC00, 0xD7AF}}},
};

} // namespace

std::optional<UnicodeScriptClass> unicodeScript(uint32_t c) {
    for (const auto& row : scriptData)
        for (const auto& [first, last] : row.blocks)
            if (c >= first && c <= last) return row.script;
    return std::nullopt;
}

std::string_view rawValue(UnicodeScriptClass script) { return scriptData[size_t(script)].name; }

std::optional<UnicodeScriptClass> unicodeScriptFrom(std::string_view name) {
    for (const auto& row : scriptData)
        if (name == row.name) return row.script;
    return std::nullopt;
}

// An index outside the three rows is clamped: -1 gives the text constants and 5 the scriptscript
// ones.
const MathConstants& MathConstants::forSize(int index) { return kConstants[std::clamp(index, 0, 2)]; }

} // namespace vandrel
