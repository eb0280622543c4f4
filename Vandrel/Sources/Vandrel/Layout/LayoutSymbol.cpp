/*
 * Turns symbol names, text, verbatim strings, spacing commands and font commands into glyph, kern
 * and composed boxes. A name is first resolved to a code point; layoutSymbol then tries special
 * constructions, styled math letters, the symbol's own font, pieces joined together and other
 * fonts, and finally estimated metrics, so it has a box to return even for an unknown character.
 * layoutWithFont carries a forced font down through groups and scripts and hands what that font
 * cannot set back to the general layout. Widths and kerns are in em of the current style.
 */
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Types/Symbols.h"

#include <cmath>

namespace vandrel {
namespace {

// Decodes one UTF-8 scalar at `i`, advancing it; U+FFFD for a malformed sequence.
uint32_t nextScalar(std::string_view s, size_t& i) {
    // The caller must ensure i < s.size(), as this byte is read unchecked.
    auto b = static_cast<unsigned char>(s[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    // A bad lead byte or a truncated sequence consumes one byte, so a decoding loop always
    // advances and picks up again at the next byte.
    if (len == 0 || i + size_t(len) > s.size()) { ++i; return 0xFFFD; }
    uint32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        auto c = static_cast<unsigned char>(s[i + size_t(k)]);
        if ((c >> 6) != 2) { ++i; return 0xFFFD; }
        // Each continuation byte adds six bits: E2 88 9A goes 0x2, 0x88, 0x221A.
        cp = (cp << 6) | (c & 0x3F);
    }
    i += size_t(len);
    return cp;
}

// Reads only the first scalar, so a command name yields its backslash; an empty name yields a
// question mark.
uint32_t leadScalar(std::string_view s) {
    if (s.empty()) return '?';
    size_t i = 0;
    return nextScalar(s, i);
}

// Latin letters, lowercase Greek and some Greek variant forms. Capital Greek is left out, so
// layoutSymbol sets it upright from the main font.
bool isMathItalicLetter(uint32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= 0x3B1 && c <= 0x3C9) || c == 0x3D1 ||
           c == 0x3D5 || c == 0x3D6 || c == 0x3F1 || c == 0x3F5;
}

// In math the italic correction is part of the advance, so the next symbol clears a slanted
// letter; text callers leave it out.
LayoutBox glyphBox(FontId font, uint32_t cp, const CharMetrics& m, bool addItalic, const LayoutOptions& o) {
    return LayoutBox::glyph(font, cp, m.width + (addItalic ? m.italic : 0), m.height, m.depth, o.color);
}

// Ellipses that the fonts do not have as one glyph, set from dots as TeX sets them.
std::optional<LayoutBox> composedDots(uint32_t cp, const LayoutOptions& o) {
    if (cp != 0x2026 && cp != 0x22EF && cp != 0x22EE && cp != 0x22F1) return std::nullopt;
    // The centred ellipsis is built from the centred dot operator, the other three from the full
    // stop.
    uint32_t dotCp = cp == 0x22EF ? 0x22C5 : '.';
    CharMetrics m = metrics(FontId::mainRegular, dotCp).value_or(CharMetrics{0, 0.10556, 0, 0, 0.27778});
    auto dot = [&] { return LayoutBox::glyph(FontId::mainRegular, dotCp, m.width, m.height, m.depth, o.color); };
    const double thin = o.metrics().quad / 18 * 3;
    LayoutBox box;
    if (cp == 0x22EE) {
        box = makeVBox({VBoxChild::ofBox(dot()), VBoxChild::ofKern(0.3), VBoxChild::ofBox(dot()), VBoxChild::ofKern(0.3),
                        VBoxChild::ofBox(dot())});
        // Moves the reported extent down by 0.03, so the stack reaches slightly below the
        // baseline.
        box.height -= 0.03;
        box.depth = 0.03;
    } else if (cp == 0x22F1) {
        auto raised = [&](double dy) {
            LayoutBox d = dot();
            double w = d.width, h = d.height + dy;
            return LayoutBox::make(BoxKind::raiseBox, content::RaiseBox{std::move(d), dy}, w, h, 0, o.color);
        };
        // TeX: 1mu, a dot raised 7 pt in a box 7 pt taller than the dot, 2mu, a dot raised 4 pt, 2mu, a
        // dot raised 1 pt, 1mu.
        const double mu = o.metrics().quad / 18;
        box = makeHBox({LayoutBox::kern(mu), raised(0.7), LayoutBox::kern(2 * mu), raised(0.4), LayoutBox::kern(2 * mu),
                        raised(0.1), LayoutBox::kern(mu)});
        // The highest dot's top is at 0.7 + m.height, and the box is 0.7 taller than that, which
        // gives 1.4 + m.height.
        box.height = 1.4 + m.height;
    } else {
        box = makeHBox({dot(), LayoutBox::kern(thin), dot(), LayoutBox::kern(thin), dot()});
    }
    box.color = o.color;
    return box;
}

// Relations that TeX's fonts do not have as one glyph, set from their pieces as TeX's macros set
// them: long arrows, \models and \bowtie from two pieces joined by -3mu (\joinrel), maps-to
// from its bar and an arrow, hook arrows from a hook and an arrow.
std::optional<LayoutBox> composedRelation(uint32_t cp, const LayoutOptions& o) {
    // A marker inside the parts lists, not a character to draw; the loop below turns it into a
    // kern before any metrics lookup.
    constexpr uint32_t J = 1;  // the -3mu join
    struct Row { uint32_t cp; std::initializer_list<uint32_t> parts; };
    static const Row kRows[] = {
        {0x27F5, {0x2190, J, 0x2212}}, {0x27F6, {0x2212, J, 0x2192}}, {0x27F7, {0x2190, J, 0x2192}},
        {0x27F8, {0x21D0, J, '='}},    {0x27F9, {'=', J, 0x21D2}},    {0x27FA, {0x21D0, J, 0x21D2}},
        {0x21A6, {0xE0A2, 0x2192}},    {0x27FC, {0xE0A2, 0x2212, J, 0x2192}},
        {0x21A9, {0x2190, J, 0xE0A1}}, {0x21AA, {0xE0A0, J, 0x2192}},
        {0x22A8, {0x2223, J, '='}},    {0x22C8, {0x25B9, J, 0x25C3}},
    };
    if (cp == 0x2245) {  // \cong: TeX's \@vereq, a tilde over an equals sign 0.5 pt apart, lowered 0.5 pt
        auto sim = metrics(FontId::mainRegular, 0x223C), eq = metrics(FontId::mainRegular, '=');
        // With a piece missing, nullopt lets layoutSymbol go on to the other fonts instead of
        // drawing half a symbol.
        if (!sim || !eq) return std::nullopt;
        LayoutBox top = LayoutBox::glyph(FontId::mainRegular, 0x223C, sim->width, sim->height, sim->depth, o.color);
        LayoutBox bottom = LayoutBox::glyph(FontId::mainRegular, '=', eq->width, eq->height, eq->depth, o.color);
        const double gap = 0.05;
        LayoutBox stack = makeVBox({VBoxChild::ofBox(std::move(top)), VBoxChild::ofKern(-gap), VBoxChild::ofBox(std::move(bottom))});
        // Places the stack relative to the baseline. An equals sign of depth -0.13 gives 0.08, a
        // raise with depth 0; one of depth 0 gives -0.05, a drop with depth 0.05.
        double shift = -gap - eq->depth, w = stack.width, h = stack.height + shift;
        return LayoutBox::make(BoxKind::raiseBox, content::RaiseBox{std::move(stack), shift}, w, h, std::max(0.0, -shift),
                               o.color);
    }
    const Row* row = nullptr;
    for (const auto& r : kRows)
        if (r.cp == cp) row = &r;
    if (!row) return std::nullopt;
    std::vector<LayoutBox> boxes;
    for (uint32_t part : row->parts) {
        if (part == J) {
            // Minus a sixth of a quad, so neighbouring pieces overlap and read as one stroke.
            boxes.push_back(LayoutBox::kern(-o.metrics().quad / 18 * 3));
            continue;
        }
        auto m = metrics(FontId::mainRegular, part);
        if (!m) return std::nullopt;
        // The rule of a long single arrow is a smashed minus (\relbar): it adds no height or depth.
        bool smashed = part == 0x2212;
        boxes.push_back(LayoutBox::glyph(FontId::mainRegular, part, m->width, smashed ? 0 : m->height,
                                         smashed ? 0 : m->depth, o.color));
    }
    LayoutBox box = makeHBox(std::move(boxes));
    box.color = o.color;
    return box;
}

} // namespace

// The symbol table takes precedence over the name's own character, except for mathematical
// alphanumerics, which are returned as they are. A name with no code point in the table falls back
// to its first scalar.
uint32_t symbolCodepoint(std::string_view name, Mode mode) {
    uint32_t first = leadScalar(name);
    if (first >= 0x1D400 && first <= 0x1D7FF) return first;
    if (auto info = SymbolInfo::lookup(name, mode); info && info->codepoint) return *info->codepoint;
    return first;
}

// Estimated width for characters without metrics: a full em for the listed wide ranges, half an em
// for the rest. Callers test it against 0.99 to choose the CJK font.
double missingGlyphWidthEm(uint32_t c) {
    static constexpr uint32_t kWide[][2] = {{0x2600, 0x27BF}, {0x2B00, 0x2BFF}, {0x3040, 0x30FF}, {0x31F0, 0x31FF},
                                            {0x3400, 0x4DBF}, {0x4E00, 0x9FFF}, {0xAC00, 0xD7AF}, {0xF900, 0xFAFF},
                                            {0xFF01, 0xFF60}, {0xFFE0, 0xFFEE}, {0x1F000, 0x1FAFF}};
    for (const auto& r : kWide)
        if (c >= r[0] && c <= r[1]) return 1.0;
    return 0.5;
}

CharMetrics missingGlyphMetricsFallback(uint32_t c, const LayoutOptions& options) {
    const auto& mc = options.metrics();
    double w = missingGlyphWidthEm(c);
    CharMetrics m;
    m.width = w;
    // Wide characters get 0.92 of a quad, or 0.74 in the range from 0x1F000, but never less than
    // the x-height; narrow ones get the x-height.
    if (w >= 0.99) m.height = std::max(mc.xHeight, mc.quad * ((c >= 0x1F000 && c <= 0x1FAFF) ? 0.74 : 0.92));
    else m.height = mc.xHeight;
    return m;
}

// Names must match in full, including the backslash and the case of letters.
bool isArrowAccent(std::string_view n) {
    static constexpr std::string_view kNames[] = {
        "\\overrightarrow", "\\overleftarrow", "\\Overrightarrow", "\\overleftrightarrow", "\\underrightarrow",
        "\\underleftarrow", "\\underleftrightarrow", "\\overleftharpoon", "\\overrightharpoon",
        "\\overlinesegment", "\\underlinesegment"};
    for (auto k : kNames)
        if (k == n) return true;
    return false;
}

// The order of the attempts matters: dots and styled letters are handled before the font lookup,
// while composed relations are tried only when the symbol's font has no glyph for the code point.
LayoutBox layoutSymbol(std::string_view name, Mode mode, const LayoutOptions& options) {
    const bool math = mode == Mode::math;
    if (name == "\\shortmid") return makeShortmidBox(options);
    if (name == "\\textunderscore") return LayoutBox::rule(0.65, 0, 0.31, 0.08, -0.31, options.color);
    uint32_t cp = symbolCodepoint(name, mode);
    if (cp == 0x2258 || cp == 0xE258) return makeCorrespondsSymbol(options);
    if (cp == 0x225E || cp == 0xE25E) return makeMeasuredBySymbol(options);
    if (cp == 0x22B6 || cp == 0x22B7) return layoutImageofOrigof(cp == 0x22B7, options);
    if (auto dots = composedDots(cp, options)) return *dots;
    if (auto alpha = mathAlphanumeric(cp)) {
        // The box keeps the styled code point, but its metrics come from the entry alpha->metric
        // in the letter's font. trailingGlyphMetrics repeats this mapping, so both must change
        // together.
        CharMetrics m = metrics(alpha->font, alpha->metric).value_or(missingGlyphMetricsFallback(cp, options));
        return glyphBox(alpha->font, cp, m, math, options);
    }
    auto info = SymbolInfo::lookup(name, mode);
    // The table's AMS mark wins over the mode; only math letters get the italic font.
    FontId font = info && info->font == SymbolFont::ams ? FontId::amsRegular
                  : !math                                 ? FontId::mainRegular
                  : isMathItalicLetter(cp)                ? FontId::mathItalic
                                                          : FontId::mainRegular;
    if (auto m = metrics(font, cp)) {
        LayoutBox box = glyphBox(font, cp, *m, math, options);
        // The surd glyph hangs below the baseline (it is the top of a radical sign); as a symbol of its
        // own it is centred on the math axis, as TeX sets its large-operator class.
        if (math && cp == 0x221A && font == FontId::mainRegular) {
            // Half of height minus depth is the glyph's middle above the baseline. With height
            // 0.8, depth 0.2 and axis 0.25 the shift is -0.05, giving height 0.75 and depth 0.25,
            // whose middle is 0.25. The new metrics are read before the box is moved.
            double shift = options.metrics().axisHeight - (box.height - box.depth) / 2;
            double w = box.width, h = box.height + shift, d = box.depth - shift;
            return LayoutBox::make(BoxKind::raiseBox, content::RaiseBox{std::move(box), shift}, w, h, d, options.color);
        }
        return box;
    }
    if (math && font == FontId::mainRegular) {
        if (auto composed = composedRelation(cp, options)) return *composed;
        // A symbol that only the AMS fonts have (\angle) comes from them rather than a system font.
        if (auto m = metrics(FontId::amsRegular, cp)) return glyphBox(FontId::amsRegular, cp, *m, math, options);
    }
    // Text stops here with estimated metrics and no italic correction; the remaining fallbacks are
    // for math.
    if (!math) {
        CharMetrics m = missingGlyphMetricsFallback(cp, options);
        return glyphBox(missingGlyphWidthEm(cp) >= 0.99 ? FontId::cjkRegular : font, cp, m, false, options);
    }
    if (font != FontId::mathItalic)
        if (auto m = metrics(FontId::mathItalic, cp)) return glyphBox(FontId::mathItalic, cp, *m, true, options);
    auto m = metrics(isDisplay(options.style) ? FontId::size2Regular : FontId::size1Regular, cp);
    if (!m) m = metrics(FontId::size1Regular, cp);
    CharMetrics used = m.value_or(missingGlyphMetricsFallback(cp, options));
    if (missingGlyphWidthEm(cp) >= 0.99) font = FontId::cjkRegular;
    return glyphBox(font, cp, used, true, options);
}

// Converts to em of the current style, so the same absolute length is a larger number in a smaller
// script size. Units not listed are taken as em.
double measurementToEm(const Measurement& m, const LayoutOptions& options) {
    const auto& mc = options.metrics();
    double x = m.number, p = mc.ptPerEm;
    const std::string& u = m.unit;
    if (u == "em") return x;
    if (u == "ex") return x * mc.xHeight;
    if (u == "mu") return x * (mc.quad / 18);
    if (u == "pt") return x / p;
    if (u == "mm") return x * 7227 / 2540 / p;
    // An inch is 72.27 pt, so 1 cm is 7227 / 254 = 28.45 pt, or 2.845 em at 10 pt per em.
    if (u == "cm") return x * 7227 / 254 / p;
    if (u == "in") return x * 72.27 / p;
    // The multiplication by x must come first to keep the arithmetic in double; 803 / 800 by
    // itself is an integer division and yields 1.
    if (u == "bp") return x * 803 / 800 / p;
    if (u == "pc") return x * 12 / p;
    if (u == "dd") return x * 1238 / 1157 / p;
    if (u == "cc") return x * 14856 / 1157 / p;
    if (u == "nd") return x * 685 / 642 / p;
    if (u == "nc") return x * 1370 / 107 / p;
    if (u == "sp") return x * std::ldexp(1.0, -16) / p;
    return x;
}

// Math spaces are multiples of a mu, an eighteenth of a quad, so a thin space is 0.167 em for a
// quad of 1. The negative forms mirror the positive ones, and an unknown name gives a kern of
// zero.
LayoutBox layoutSpacingCommand(std::string_view n, const LayoutOptions& options) {
    double q = options.metrics().quad, w = 0;
    if (n == "\\," || n == "\\thinspace") w = q / 18 * 3;
    else if (n == "\\:" || n == "\\medspace") w = q / 18 * 4;
    else if (n == "\\;" || n == "\\thickspace") w = q / 18 * 5;
    else if (n == "\\!" || n == "\\negthinspace") w = -q / 18 * 3;
    else if (n == "\\negmedspace") w = -q / 18 * 4;
    else if (n == "\\negthickspace") w = -q / 18 * 5;
    else if (n == " " || n == "~" || n == "\\nobreakspace" || n == "\\ " || n == "\\space")
        w = metrics(FontId::mainRegular, 0xA0).value_or(CharMetrics{0, 0, 0, 0, 0.25}).width;
    else if (n == "\\quad") w = q;
    else if (n == "\\qquad") w = 2 * q;
    else if (n == "\\enspace") w = q / 2;
    return LayoutBox::kern(w);
}

std::optional<FontId> fontForCommand(std::string_view n) {
    // \emph is the one name taken only with its backslash.
    if (n == "\\emph") return FontId::mainItalic;
    // After this a name matches with or without its backslash, so one list serves both spellings.
    if (!n.empty() && n.front() == '\\') n.remove_prefix(1);
    if (n == "mathrm" || n == "textrm" || n == "rm") return FontId::mainRegular;
    if (n == "mathbf" || n == "textbf" || n == "bf") return FontId::mainBold;
    // Math and text italics are different fonts, so mathit and textit must not be merged.
    if (n == "mathit" || n == "it") return FontId::mathItalic;
    if (n == "textit") return FontId::mainItalic;
    if (n == "mathsf" || n == "textsf") return FontId::sansSerifRegular;
    if (n == "mathtt" || n == "texttt") return FontId::typewriterRegular;
    if (n == "mathcal" || n == "cal") return FontId::caligraphicRegular;
    if (n == "mathfrak" || n == "frak") return FontId::frakturRegular;
    if (n == "mathscr") return FontId::scriptRegular;
    if (n == "mathbb") return FontId::amsRegular;
    if (n == "boldsymbol" || n == "bm") return FontId::mathBoldItalic;
    return std::nullopt;
}

// An unknown command is not an error: the body is laid out as if the command were absent.
LayoutBox layoutFont(std::string_view name, const ParseNode& body, const LayoutOptions& options) {
    if (auto f = fontForCommand(name)) return layoutWithFont(body, *f, options);
    return layoutGuarded(body, options);
}

// Symbols are set in the given font if it has them. Groups and scripts pass the font on to their
// children; other nodes leave through layoutGuarded at the end and lose it.
LayoutBox layoutWithFont(const ParseNode& node, FontId font, const LayoutOptions& options) {
    using K = ParseNode::Kind;
    switch (node.kind()) {
    case K::atom: case K::mathOrd: case K::textOrd: {
        uint32_t cp = symbolCodepoint(*node.symbolText(), node.mode);
        auto alpha = mathAlphanumeric(cp);
        // If the font has no metrics for the character, the break leads to the general layout,
        // which picks its own font.
        if (auto m = metrics(font, alpha ? alpha->metric : cp))
            return glyphBox(font, cp, *m, node.mode == Mode::math, options);
        break;
    }
    case K::ordGroup: {
        // This case calls itself directly for nested groups, so it checks the stack itself and
        // returns a degraded box rather than overflow.
        if (!stackAboveFloor(options.stackFloor)) return LayoutBox::degraded();
        std::vector<LayoutBox> boxes;
        for (const auto& child : node.as<nodes::OrdGroup>().body) {
            // The kern goes between children only; none is put before the first or after the last.
            if (!boxes.empty() && options.interGlyphKernEm > 0) boxes.push_back(LayoutBox::kern(options.interGlyphKernEm));
            boxes.push_back(layoutWithFont(child, font, options));
        }
        return makeHBox(std::move(boxes));
    }
    case K::supSub: {
        const auto& s = node.as<nodes::SupSub>();
        // A missing base must be handled first, since the next check dereferences it.
        if (!s.base) return layoutSupSub(std::nullopt, s.sup, s.sub, options, font);
        // Operators with limits choose their own fonts, so the forced font is not passed on to
        // them or their limits.
        if (shouldUseOpLimits(*s.base, options)) return layoutOpWithLimits(*s.base, s.sup, s.sub, options);
        return layoutSupSub(s.base, s.sup, s.sub, options, font);
    }
    default: break;
    }
    return layoutGuarded(node, options);
}

// Letters and spaces are set directly, each symbol in its node's own mode, so math and text nodes
// can mix in one list; everything else takes the guarded route.
LayoutBox layoutText(const NodeList& nodes, const LayoutOptions& options) {
    std::vector<LayoutBox> boxes;
    boxes.reserve(nodes.size());
    for (const auto& n : nodes) {
        if (n.kind() == ParseNode::Kind::mathOrd || n.kind() == ParseNode::Kind::textOrd)
            boxes.push_back(layoutSymbol(*n.symbolText(), n.mode, options));
        else if (n.kind() == ParseNode::Kind::spacing)
            boxes.push_back(layoutSpacingCommand(n.as<nodes::Spacing>().text, options));
        else
            boxes.push_back(layoutGuarded(n, options));
    }
    return makeHBox(std::move(boxes));
}

LayoutBox layoutVerb(std::string_view text, bool star, const LayoutOptions& options) {
    std::vector<LayoutBox> boxes;
    for (size_t i = 0; i < text.size();) {
        uint32_t cp = nextScalar(text, i);
        // The starred form shows spaces as the visible open box character.
        if (star && cp == ' ') cp = 0x2423;
        FontId font = FontId::typewriterRegular;
        auto m = metrics(font, cp);
        if (!m) {
            // The assignment inside the condition is intended: a main font match replaces both
            // metrics and font. If that fails too, the character keeps the typewriter font with a
            // width of 0.5 and x-height.
            if ((m = metrics(FontId::mainRegular, cp))) font = FontId::mainRegular;
            else m = CharMetrics{0, options.metrics().xHeight, 0, 0, 0.5};
        }
        boxes.push_back(glyphBox(font, cp, *m, false, options));
    }
    LayoutBox b = makeHBox(std::move(boxes));
    b.color = options.color;
    return b;
}

// Imitates bold by drawing the body twice, 0.02 em apart. The first copy starts at 0.02 and the
// kern of -(w + 0.02) takes the second back to 0.
LayoutBox layoutPmb(const NodeList& body, const LayoutOptions& options) {
    LayoutBox b = layoutExpression(body, options);
    double w = b.width, h = b.height, d = b.depth;
    LayoutBox box = makeHBox({LayoutBox::kern(0.02), b, LayoutBox::kern(-(w + 0.02)), b});
    // The box reports the metrics of a single copy, so the emboldening does not disturb the
    // spacing around it.
    box.width = w; box.height = h; box.depth = d; box.color = options.color;
    return box;
}

} // namespace vandrel
