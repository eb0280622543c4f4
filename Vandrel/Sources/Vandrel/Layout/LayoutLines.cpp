/*
 * Builds over- and underlines, links and CSS-styled HTML groups on top of already laid-out boxes.
 * Each line drawer lays out or takes a body box, then wraps it in a box whose height or depth is
 * enlarged to hold the rule. Links in a typewriter font go further: the box tree is walked for
 * letters with descenders and the underline is broken around them. The HTML path first parses a
 * style string into an HtmlStyle, then applies colour, font, scale, background and underline in
 * that order, each step wrapping the previous result. Lengths are in em.
 */
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Types/CNumbers.h"
#include "Vandrel/Types/UnicodeSpace.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

namespace vandrel {
namespace {

size_t spaceAt(std::string_view s, size_t p) { return unicodeSpaceAt(s, p); }

std::string trim(std::string_view v) { return std::string(trimUnicodeSpace(v)); }

std::string trimLower(std::string_view v) { return lowercasedForAsciiNames(trim(v)); }

// Searches depth first through rows, raised and scaled boxes. Other kinds, such as accents or
// framed boxes, count as not containing the font, so a glyph nested inside one goes unseen.
bool boxContainsFont(const LayoutBox& b, FontId font) {
    switch (b.kind) {
    case BoxKind::hbox:
        for (const auto& c : b.as<content::HBox>().children)
            if (boxContainsFont(c, font)) return true;
        return false;
    case BoxKind::glyph: return b.as<content::Glyph>().fontId == font;
    case BoxKind::raiseBox: return boxContainsFont(b.as<content::RaiseBox>().body, font);
    case BoxKind::scaled: return boxContainsFont(b.as<content::Scaled>().body, font);
    default: return false;
    }
}

// Appends one (start, end) interval per descending letter, in the coordinates of the outermost
// box. x is the left edge of b and scale the product of the enclosing childScale values. An hbox
// moves x past its children; other kinds leave it alone.
void collectCuts(const LayoutBox& b, double& x, double scale, std::vector<std::pair<double, double>>& cuts) {
    switch (b.kind) {
    case BoxKind::hbox:
        for (const auto& c : b.as<content::HBox>().children) {
            // The child gets its own copy of x because a nested hbox advances the value it is
            // given; sharing x would count that child's width twice.
            double cx = x;
            collectCuts(c, cx, scale, cuts);
            x += scale * c.width;
        }
        break;
    case BoxKind::glyph: {
        uint32_t cp = b.as<content::Glyph>().charCode;
        if (cp == 'g' || cp == 'j' || cp == 'p' || cp == 'q' || cp == 'y') {
            // The cut is inset on both sides, by 0.04 em or a third of a narrow glyph, so it
            // cannot turn inside out. A g of width 0.5 at x = 1 gives the cut 1.04 to 1.46.
            double i = std::min(scale * b.width / 3, scale * 0.04);
            cuts.emplace_back(x + i, x + scale * b.width - i);
        }
        break;
    }
    case BoxKind::raiseBox: {
        double cx = x;
        collectCuts(b.as<content::RaiseBox>().body, cx, scale, cuts);
        break;
    }
    case BoxKind::scaled: {
        double cx = x;
        const auto& s = b.as<content::Scaled>();
        collectCuts(s.body, cx, scale * s.childScale, cuts);
        break;
    }
    default: break;
    }
}

// With two or more segments the proof tree box serves as a canvas: body sits with its baseline
// body.height below the top, and each segment becomes a solid rule. Otherwise a plain full-width
// underline is used. Both forms report the same size, so breaking the line does not change the
// layout around it.
LayoutBox layoutLinkUnderlineLaidOut(const LayoutBox& body, const LayoutOptions& options, Color color) {
    double t = options.metrics().defaultRuleThickness;
    auto segments = linkUnderlineSegments(body);
    double w = body.width, h = body.height, d = body.depth + 2.5 * t + t / 2;
    if (segments.size() >= 2) {
        content::ProofTree tree;
        tree.children.push_back(PlacedBox{body, 0, body.height});
        for (const auto& [start, length] : segments)
            tree.rules.push_back(ProofRule{start, body.height + body.depth + 2.5 * t, length, t, false});
        return LayoutBox::make(BoxKind::proofTree, std::move(tree), w, h, d, color);
    }
    return LayoutBox::make(BoxKind::underline, content::Underline{body, t, 2.5 * t}, w, h, d, color);
}

} // namespace

LayoutBox layoutOverline(const ParseNode& bodyNode, const LayoutOptions& options) {
    LayoutBox body = layoutGuarded(bodyNode, options.withStyle(crampedStyle(options.style)));
    double t = options.metrics().defaultRuleThickness;
    // The sizes are read before body is moved from. Reading them inside the make call would depend
    // on the order in which arguments are evaluated.
    double w = body.width, h = body.height + 3 * t, d = body.depth;
    return LayoutBox::make(BoxKind::overline, content::Overline{std::move(body), t}, w, h, d, options.color);
}

LayoutBox layoutUnderline(const ParseNode& bodyNode, const LayoutOptions& options) {
    LayoutBox body = layoutGuarded(bodyNode, options);
    double t = options.metrics().defaultRuleThickness;
    // The rule's centre lies 4 t below the body, so the depth grows by that distance plus half the
    // rule's thickness.
    double w = body.width, h = body.height, d = body.depth + 4 * t + t / 2;
    return LayoutBox::make(BoxKind::underline, content::Underline{std::move(body), t, 4 * t}, w, h, d, options.color);
}

LayoutBox layoutUnderlineLaidOut(const LayoutBox& body, const LayoutOptions& options, Color color) {
    double t = options.metrics().defaultRuleThickness;
    return LayoutBox::make(BoxKind::underline, content::Underline{body, t, 2.5 * t}, body.width, body.height,
                           body.depth + 2.5 * t + t / 2, color);
}

// Returns (start, length) pairs, not (start, end), sorted from left to right. For a width of 1 and
// one cut from 0.3 to 0.7 the result is (0, 0.3) and (0.7, 0.3).
std::vector<std::pair<double, double>> linkUnderlineSegments(const LayoutBox& box) {
    const double W = box.width;
    std::vector<std::pair<double, double>> cuts;
    double x = 0;
    collectCuts(box, x, 1, cuts);
    if (cuts.empty()) return {{0, W}};
    std::stable_sort(cuts.begin(), cuts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<double, double>> out;
    double c = 0;
    for (const auto& [s, e] : cuts) {
        double s2 = std::min(std::max(s, 0.0), W), e2 = std::min(std::max(e, 0.0), W);
        if (s2 > c + 0.02) out.emplace_back(c, s2 - c);
        // c is the right end of everything handled so far. Taking the maximum keeps it from moving
        // back when a cut lies inside an earlier one. Pieces of 0.02 em or less are dropped as too
        // short to draw.
        c = std::max(c, e2);
    }
    if (W > c + 0.02) out.emplace_back(c, W - c);
    // If the cuts leave nothing to draw, the whole width is underlined so that the link keeps a
    // visible line.
    if (out.empty()) return {{0, W}};
    return out;
}

LayoutBox layoutHref(const NodeList& text, const LayoutOptions& options) {
    Color blue{0, 0, 1, 1};
    LayoutOptions link = options.withColor(blue).withInterGlyphKernEm(0.05);
    LayoutBox body = layoutExpression(text, link);
    if (boxContainsFont(body, FontId::typewriterRegular)) return layoutLinkUnderlineLaidOut(body, options, blue);
    return layoutUnderlineLaidOut(body, options, blue);
}

// Returns a factor relative to the surrounding size, taking 16px as 1: "24px", "1.5em" and "150%"
// all give 1.5. Zero, negative, non-finite and unitless values give nullopt.
std::optional<double> parseCssFontSize(std::string_view value) {
    std::string v = trimLower(value);
    std::erase(v, ' ');
    auto number = [](const std::string& text) -> std::optional<double> {
        if (text.empty()) return std::nullopt;
        char* end = nullptr;
        double d = cStrtod(text.c_str(), &end);
        // The whole text must be consumed. This also rejects "2rem", which passes the "em" test
        // but leaves "2r" to be parsed.
        if (end != text.c_str() + text.size() || !std::isfinite(d) || d <= 0) return std::nullopt;
        return d;
    };
    auto endsWith = [&](std::string_view suffix) {
        return v.size() >= suffix.size() && v.compare(v.size() - suffix.size(), suffix.size(), suffix) == 0;
    };
    if (endsWith("px")) {
        auto n = number(v.substr(0, v.size() - 2));
        if (!n) return std::nullopt;
        return *n / 16;
    }
    if (endsWith("em")) return number(v.substr(0, v.size() - 2));
    if (endsWith("%")) {
        auto n = number(v.substr(0, v.size() - 1));
        if (!n) return std::nullopt;
        return *n / 100;
    }
    return std::nullopt;
}

bool isCssBold(std::string_view value) {
    std::string v = trimLower(value);
    if (v == "bold" || v == "bolder") return true;
    // A weight is an unsigned 16-bit integer: an optional "+", then base-10 digits (leading zeros
    // allowed), at most 65535.
    size_t i = !v.empty() && v[0] == '+' ? 1 : 0;
    // Rejects both an empty value and a lone "+", which would otherwise fall through the loop as
    // weight 0.
    if (i == v.size()) return false;
    unsigned n = 0;
    for (; i < v.size(); ++i) {
        if (v[i] < '0' || v[i] > '9') return false;
        n = n * 10 + unsigned(v[i] - '0');
        // Checking after each digit stops long inputs before n can overflow.
        if (n > 65535) return false;
    }
    return n >= 600;
}

HtmlStyle parseHtmlStyle(std::string_view text) {
    HtmlStyle style;
    size_t start = 0;
    while (start <= text.size()) {
        size_t semi = text.find(';', start);
        std::string_view piece = text.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start);
        // Going one past the end finishes the loop after the last piece. A trailing semicolon
        // leaves start equal to the size instead, which yields one empty piece that is skipped.
        start = semi == std::string_view::npos ? text.size() + 1 : semi + 1;
        size_t colon = piece.find(':');
        if (piece.empty() || colon == std::string_view::npos) continue;
        std::string name = trimLower(piece.substr(0, colon));
        std::string value = trim(piece.substr(colon + 1));
        if (name == "color") style.color = Color::parse(value);
        else if (name == "font-size") style.fontScale = parseCssFontSize(value);
        else if (name == "font-weight") style.bold = isCssBold(value);
        else if (name == "font-style") {
            std::string v = trimLower(value);
            style.italic = v == "italic" || v == "oblique";
        } else if (name == "background" || name == "background-color") style.backgroundColor = Color::parse(value);
        else if (name == "text-decoration" || name == "text-decoration-line") {
            std::string v = trimLower(value);
            // Cleared first so that a later "none" undoes an earlier underline. Any one of several
            // words may then set it, as in "underline dotted".
            style.underline = false;
            size_t i = 0;
            while (i < v.size()) {
                while (i < v.size() && spaceAt(v, i)) i += spaceAt(v, i);
                size_t j = i;
                while (j < v.size() && !spaceAt(v, j)) ++j;
                if (v.compare(i, j - i, "underline") == 0 && j > i) style.underline = true;
                i = j;
            }
        }
    }
    return style;
}

LayoutBox layoutHtml(const std::map<std::string, std::string>& attributes, const NodeList& body,
                     const LayoutOptions& options) {
    HtmlStyle style;
    if (auto it = attributes.find("style"); it != attributes.end()) style = parseHtmlStyle(it->second);
    Color c = style.color.value_or(options.color);
    LayoutOptions inner = options.withColor(c);
    std::optional<FontId> font;
    if (style.bold && style.italic) font = FontId::mainBoldItalic;
    else if (style.bold) font = FontId::mainBold;
    else if (style.italic) font = FontId::mainItalic;
    LayoutBox b;
    if (font) {
        // The font is applied to a single node, so the list is wrapped in a group that takes the
        // mode of its first node, or math when there is none.
        Mode mode = body.empty() ? Mode::math : body.front().mode;
        b = layoutWithFont(ParseNode::make(nodes::OrdGroup{body, std::nullopt}, mode), *font, inner);
    } else {
        b = layoutExpression(body, inner);
    }
    // Factors within 0.001 of 1 are treated as no change, which saves a wrapper box.
    if (style.fontScale && std::fabs(*style.fontScale - 1) >= 0.001) {
        double f = *style.fontScale;
        double w = b.width * f, h = b.height * f, d = b.depth * f;
        b = LayoutBox::make(BoxKind::scaled, content::Scaled{std::move(b), f}, w, h, d, c);
    }
    if (style.backgroundColor) {
        double w = b.width, h = b.height, d = b.depth;
        // Zero padding and no border: the frame paints the background without altering the size.
        b = LayoutBox::make(BoxKind::framed, content::Framed{std::move(b), 0, 0, false, style.backgroundColor, Color::black()},
                            w, h, d, c);
    }
    // Comes after scaling and background, so the line keeps the surrounding rule thickness and
    // lies below the coloured area.
    if (style.underline) b = layoutUnderlineLaidOut(b, options, c);
    if (!options.leftrightDelimHeight && bodyContainsMiddle(body, options.style)) {
        double a = options.metrics().axisHeight;
        // Reserves at least 0.6 em above and below the math axis. With an axis height of 0.25 that
        // means a height of 0.85 and a depth of 0.35.
        b.height = std::max(b.height, a + 0.6);
        b.depth = std::max(b.depth, 0.6 - a);
    }
    return b;
}

} // namespace vandrel
