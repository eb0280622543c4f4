/*
 * Turns a display list into one SVG string. renderToSVG walks the items in order, scales their
 * coordinates by the font size, adds the padding, appends elements to a Writer and finally wraps
 * them in an svg element sized from the list. A glyph goes to the caller's provider first when
 * embedding is on, and becomes a text element with a face from vandrelFace otherwise. Layout
 * numbers pass through svgFormatNumber, which rounds to three decimals, while svgFormatFloat keeps
 * the shortest digits that read back as the same float. svgOutlinePathData stands apart from the
 * renderer and builds path data from outline curves.
 */
#include "Vandrel/SVG/SVGRenderer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <functional>
#include <initializer_list>

namespace vandrel {
namespace {

// Covers both element text and double-quoted attribute values. Apostrophes stay as they are, which
// is fine only because Writer::attr quotes with double quotes.
std::string xmlEscape(std::string_view s) {
    if (s.find_first_of("\"&<>") == std::string_view::npos) return std::string(s);
    std::string out;
    out.reserve(s.size() + 16);
    for (char c : s) {
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c;
        }
    }
    return out;
}

// Surrogates and values above 0x10FFFF have no valid UTF-8 form, so they become U+FFFD instead of
// spoiling the document's encoding. Example: 0x3B1 takes the two-byte branch and gives 0xCE 0xB1.
std::string utf8(uint32_t c) {
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    std::string s;
    if (c < 0x80) s += char(c);
    else if (c < 0x800) { s += char(0xC0 | (c >> 6)); s += char(0x80 | (c & 0x3F)); }
    else if (c < 0x10000) { s += char(0xE0 | (c >> 12)); s += char(0x80 | ((c >> 6) & 0x3F)); s += char(0x80 | (c & 0x3F)); }
    else {
        s += char(0xF0 | (c >> 18)); s += char(0x80 | ((c >> 12) & 0x3F));
        s += char(0x80 | ((c >> 6) & 0x3F)); s += char(0x80 | (c & 0x3F));
    }
    return s;
}

// Call order matters: open leaves the tag unfinished, attr may then be called repeatedly, and end
// closes it as an empty element. Values are written exactly as given, so a caller must pass
// anything that may hold quotes, ampersands or angle brackets through xmlEscape first.
struct Writer {
    std::string out;
    void open(const char* name) { out += '<'; out += name; }
    void attr(const char* name, std::string_view value) {
        out += ' '; out += name; out += "=\""; out += value; out += '"';
    }
    void attr(const char* name, double v) { attr(name, svgFormatNumber(v)); }
    void end() { out += "/>"; }
};

// X and Y are the path's origin in document units with padding already added, and f scales the
// commands' own coordinates: with X = 10 and f = 20, an x of 0.5 is written as 20. Y is not
// flipped. An empty command list gives an empty string, which renderToSVG uses to skip the
// element.
std::string pathData(const PathCommands& cmds, double X, double Y, double f) {
    std::string d;
    auto pt = [&](double x, double y) { d += svgFormatNumber(X + f * x); d += ' '; d += svgFormatNumber(Y + f * y); };
    for (const auto& c : cmds) {
        switch (c.type) {
        case PathCommand::Type::moveTo: d += 'M'; pt(c.x, c.y); break;
        case PathCommand::Type::lineTo: d += 'L'; pt(c.x, c.y); break;
        case PathCommand::Type::cubicTo: d += 'C'; pt(c.x1, c.y1); d += ' '; pt(c.x2, c.y2); d += ' '; pt(c.x, c.y); break;
        case PathCommand::Type::quadTo: d += 'Q'; pt(c.x1, c.y1); d += ' '; pt(c.x, c.y); break;
        case PathCommand::Type::close: d += 'Z'; break;
        }
        d += ' ';
    }
    while (!d.empty() && d.back() == ' ') d.pop_back();
    return d;
}

// Floats hashed so that 0 and -0 hash alike, as they compare equal.
size_t mixFloats(size_t h, std::initializer_list<float> values) {
    // The multiplication binds tighter than the xor, so each value is mixed into an already
    // scrambled h and the order of the values affects the result.
    for (float v : values) h = h * 1000003u ^ std::hash<float>{}(v == 0.0f ? 0.0f : v);
    return h;
}

// Equality and hashing of curves both take their point count from here, which keeps them in
// agreement: stale values in p2 or p3 of a line affect neither.
int usedPoints(SVGOutlineCurve::Kind kind) {
    return kind == SVGOutlineCurve::Kind::line ? 2 : kind == SVGOutlineCurve::Kind::quad ? 3 : 4;
}

} // namespace

bool SVGStandaloneGlyph::operator==(const SVGStandaloneGlyph& o) const {
    if (kind != o.kind || data != o.data) return false;
    return kind == Kind::path || (x == o.x && y == o.y && width == o.width && height == o.height);
}

size_t SVGStandaloneGlyph::hash() const {
    size_t h = std::hash<std::string>{}(data) * 31 + size_t(kind);
    // The frame of a path is left out because operator== ignores it; mixing it in would give equal
    // glyphs different hashes and break lookups in hashed containers.
    return kind == Kind::path ? h : mixFloats(h, {x, y, width, height});
}

bool SVGOutlineCurve::operator==(const SVGOutlineCurve& o) const {
    if (kind != o.kind) return false;
    const SVGOutlinePoint* a[] = {&p0, &p1, &p2, &p3};
    const SVGOutlinePoint* b[] = {&o.p0, &o.p1, &o.p2, &o.p3};
    for (int i = 0; i < usedPoints(kind); ++i)
        if (!(*a[i] == *b[i])) return false;
    return true;
}

size_t SVGOutlineCurve::hash() const {
    const SVGOutlinePoint* points[] = {&p0, &p1, &p2, &p3};
    size_t h = size_t(kind);
    for (int i = 0; i < usedPoints(kind); ++i) h = mixFloats(h, {points[i]->x, points[i]->y});
    return h;
}

std::string svgFormatNumber(double v) {
    // With a sign, the decimal point and three decimals the longest result is 314 characters, so
    // 320 is enough for a finite double.
    char buf[320];  // the largest double has 309 integer digits
    // As printf's "%.3f" writes it in the C locale, whatever the process's locale.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    std::string s = ec == std::errc() ? std::string(buf, end) : std::string("0");
    // Trailing zeros are dropped only behind a decimal point, and the loop stops at that point, so
    // integer zeros survive: 2.500 becomes 2.5 and 100.000 becomes 100.
    if (s.find('.') != std::string::npos) {
        while (!s.empty() && s.back() == '0') s.pop_back();
        if (!s.empty() && s.back() == '.') s.pop_back();
    }
    if (s.empty() || s == "-") return "0";
    return s;
}

// Rewrites scientific notation as a plain decimal by moving the point through the digits, without
// going through a floating-point value, so no digit is lost. Text without an exponent, or with a
// malformed one, comes back unchanged.
std::string svgExpandExponent(std::string_view text) {
    size_t e = text.find_first_of("eE");
    if (e == std::string_view::npos) return std::string(text);
    std::string_view expText = text.substr(e + 1);
    int n = 0;
    // from_chars does not accept a leading plus sign, so it is stepped over here. The check that
    // follows requires the exponent to be read to its last character and to fit an int.
    auto [p, ec] = std::from_chars(expText.data() + (!expText.empty() && expText[0] == '+' ? 1 : 0),
                                   expText.data() + expText.size(), n);
    if (ec != std::errc() || p != expText.data() + expText.size() || expText.empty()) return std::string(text);
    std::string mant(text.substr(0, e));
    // The sign is set aside so that the positions below count digits only; it is put back at the
    // end.
    bool neg = !mant.empty() && mant[0] == '-';
    if (neg) mant.erase(0, 1);
    size_t dot = mant.find('.');
    long k = long(dot == std::string::npos ? mant.size() : dot);
    if (dot != std::string::npos) mant.erase(dot, 1);
    // k is the number of digits before the point, and o is where the point lands after the shift.
    // For 1.5e-7 the digits are 15, k is 1 and o is -6, giving 0.00000015. For 1.25e1 o is 2 of 3
    // digits, giving 12.5. For 2e3 o is 4 with one digit, so three zeros are appended: 2000.
    long o = k + n, len = long(mant.size());
    std::string out;
    if (o < 1) out = "0." + std::string(size_t(-o), '0') + mant;
    else if (o < len) out = mant.substr(0, size_t(o)) + "." + mant.substr(size_t(o));
    else out = mant + std::string(size_t(o - len), '0');
    return neg ? "-" + out : out;
}

// to_chars without a format picks the shortest text that reads back as the same float, and may
// choose an exponent for very large or small values. Those are expanded, so 1e-07 is written as
// 0.0000001.
std::string svgFormatFloat(float v) {
    char buf[64];
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
    std::string s = ec == std::errc() ? std::string(buf, p) : std::string("0");
    if (s.find_first_of("eE") != std::string::npos) s = svgExpandExponent(s);
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.erase(s.size() - 2);
    return s;
}

// Red, green and blue are clamped to 0..1 and rounded to 0..255, so 0.502 gives 128.
std::string svgColor(const Color& c) {
    auto channel = [](float v) {
        // NaN passes through clamp unchanged and lround has no defined result for it, so it is
        // mapped to 0 first.
        if (!(v == v)) return 0L;
        return std::lround(double(std::clamp(v, 0.0f, 1.0f)) * 255.0);
    };
    // A NaN or infinite alpha counts as opaque, unlike a NaN colour channel, which counts as 0.
    float a = std::isfinite(c.a) ? std::clamp(c.a, 0.0f, 1.0f) : 1.0f;
    return "rgba(" + std::to_string(channel(c.r)) + "," + std::to_string(channel(c.g)) + "," +
           std::to_string(channel(c.b)) + "," + svgFormatFloat(a) + ")";
}

// Maps a font key to the CSS family, weight and style of a text element. Keys match exactly, and
// an unknown key falls back to the regular main face, so a text element always names a font.
SVGFace vandrelFace(std::string_view k) {
    if (k == "Main-Regular") return {"Vandrel_Main", "normal", "normal"};
    if (k == "Main-Bold") return {"Vandrel_Main", "bold", "normal"};
    if (k == "Main-Italic") return {"Vandrel_Main", "normal", "italic"};
    if (k == "Main-BoldItalic") return {"Vandrel_Main", "bold", "italic"};
    if (k == "Math-Italic") return {"Vandrel_Math", "normal", "italic"};
    if (k == "Math-BoldItalic") return {"Vandrel_Math", "bold", "italic"};
    if (k == "AMS-Regular") return {"Vandrel_AMS", "normal", "normal"};
    if (k == "Caligraphic-Regular") return {"Vandrel_Caligraphic", "normal", "normal"};
    if (k == "Fraktur-Regular") return {"Vandrel_Fraktur", "normal", "normal"};
    if (k == "Fraktur-Bold") return {"Vandrel_Fraktur", "bold", "normal"};
    if (k == "SansSerif-Regular") return {"Vandrel_SansSerif", "normal", "normal"};
    if (k == "SansSerif-Bold") return {"Vandrel_SansSerif", "bold", "normal"};
    if (k == "SansSerif-Italic") return {"Vandrel_SansSerif", "normal", "italic"};
    if (k == "Script-Regular") return {"Vandrel_Script", "normal", "normal"};
    if (k == "Typewriter-Regular") return {"Vandrel_Typewriter", "normal", "normal"};
    for (int i = 1; i <= 4; ++i)
        if (k == "Size" + std::to_string(i) + "-Regular") return {"Vandrel_Size" + std::to_string(i), "normal", "normal"};
    if (k == "CJK-Regular" || k == "CJK-Fallback") return {"sans-serif", "normal", "normal"};
    if (k == "Emoji-Fallback")
        return {"Apple Color Emoji, 'Segoe UI Emoji', 'Noto Color Emoji', sans-serif", "normal", "normal"};
    return {"Vandrel_Main", "normal", "normal"};
}

// Outline y grows upwards and SVG y downwards, hence y - s * p.y: with x = 10, y = 50 and s = 2
// the point (3, 4) becomes 16 42. Returns nullopt when there are no curves.
std::optional<std::string> svgOutlinePathData(float x, float y, float s, const std::vector<SVGOutlineCurve>& curves) {
    if (curves.empty()) return std::nullopt;
    std::string d;
    auto pt = [&](SVGOutlinePoint p) {
        d += svgFormatFloat(x + s * p.x); d += ' '; d += svgFormatFloat(y - s * p.y); d += ' ';
    };
    std::optional<SVGOutlinePoint> last;
    for (const auto& c : curves) {
        // A curve starting within 0.01 of the previous end on both axes continues that subpath,
        // and its own start point is not written. A larger gap closes the subpath and begins
        // another. The tolerance is in outline units, before scaling.
        if (!last || std::fabs(c.p0.x - last->x) > 0.01f || std::fabs(c.p0.y - last->y) > 0.01f) {
            if (last) d += "Z ";
            d += 'M';
            pt(c.p0);
        }
        switch (c.kind) {
        case SVGOutlineCurve::Kind::line: d += 'L'; pt(c.p1); last = c.p1; break;
        case SVGOutlineCurve::Kind::quad: d += 'Q'; pt(c.p1); pt(c.p2); last = c.p2; break;
        case SVGOutlineCurve::Kind::cubic: d += 'C'; pt(c.p1); pt(c.p2); pt(c.p3); last = c.p3; break;
        }
    }
    d += 'Z';
    size_t a = d.find_first_not_of(' '), b = d.find_last_not_of(' ');
    if (a == std::string::npos) return std::nullopt;
    return d.substr(a, b - a + 1);
}

std::string renderToSVG(const DisplayList& list, const SVGOptions& o) {
    const double f = o.fontSize, p = o.padding;
    Writer w;
    for (const auto& item : list.items) {
        if (auto r = std::get_if<RectItem>(&item)) {
            w.open("rect");
            w.attr("x", p + f * r->x); w.attr("y", p + f * r->y);
            w.attr("width", f * r->width); w.attr("height", f * r->height);
            w.attr("fill", svgColor(r->color));
            w.end();
        } else if (auto l = std::get_if<LineItem>(&item)) {
            // The line's y is its centre, so the solid form is a rectangle that starts half the
            // thickness higher: Y = 30 and T = 2 give a top edge of 29. Only the dashed form needs
            // a stroke, because a dash pattern cannot apply to a fill.
            double X = p + f * l->x, Y = p + f * l->y, T = std::max(f * l->thickness, 0.000001);
            if (!l->dashed) {
                w.open("rect");
                w.attr("x", X); w.attr("y", Y - T / 2); w.attr("width", f * l->width); w.attr("height", T);
                w.attr("fill", svgColor(l->color));
            } else {
                w.open("line");
                w.attr("x1", X); w.attr("y1", Y); w.attr("x2", X + f * l->width); w.attr("y2", Y);
                w.attr("stroke", svgColor(l->color)); w.attr("stroke-width", T);
                // Dashes and gaps are both three thicknesses long, so T = 0.8 gives 2.4 2.4.
                w.attr("stroke-dasharray", svgFormatNumber(3 * T) + " " + svgFormatNumber(3 * T));
            }
            w.end();
        } else if (auto pi = std::get_if<PathItem>(&item)) {
            double X = p + f * pi->x, Y = p + f * pi->y;
            if (pi->fill) {
                // A filled path is split at its moveTo commands, and each run becomes an element
                // of its own. In a single path, contours winding in opposite directions would
                // cancel under the nonzero rule and leave holes; filled separately, they cannot.
                std::vector<PathCommands> runs;
                for (const auto& c : pi->commands) {
                    if (runs.empty() || (c.type == PathCommand::Type::moveTo && !runs.back().empty())) runs.emplace_back();
                    runs.back().push_back(c);
                }
                for (const auto& run : runs) {
                    std::string d = pathData(run, X, Y, f);
                    if (d.empty()) continue;
                    w.open("path");
                    w.attr("d", d); w.attr("fill", svgColor(pi->color)); w.attr("fill-rule", "nonzero");
                    w.attr("stroke", "none");
                    w.end();
                }
            } else {
                std::string d = pathData(pi->commands, X, Y, f);
                if (d.empty()) continue;
                w.open("path");
                w.attr("d", d); w.attr("fill", "none"); w.attr("stroke", svgColor(pi->color));
                // The stroke width is taken in document units and, unlike the coordinates, is not
                // multiplied by the font size.
                w.attr("stroke-width", o.strokeWidth); w.attr("stroke-linecap", "round");
                w.attr("stroke-linejoin", "round");
                w.end();
            }
        } else if (auto g = std::get_if<GlyphItem>(&item)) {
            double X = p + f * g->x, Y = p + f * g->y;
            // The provider gets the final position and size in document units, and what it returns
            // is written without further scaling or offset. If it returns nothing, control falls
            // through to the text element below. The provider pointer is borrowed and never freed
            // here.
            if (o.embedGlyphs && o.glyphProvider) {
                if (auto glyph = o.glyphProvider->glyph(g->font, g->charCode, float(X), float(Y), float(f * g->scale))) {
                    if (glyph->kind == SVGStandaloneGlyph::Kind::image) {
                        w.open("image");
                        w.attr("href", xmlEscape(glyph->data));
                        w.attr("x", double(glyph->x)); w.attr("y", double(glyph->y));
                        w.attr("width", double(glyph->width)); w.attr("height", double(glyph->height));
                        // An image takes no fill, so only the alpha of the glyph's colour carries
                        // over. Negative alpha becomes 0, and an alpha of 1 or more, or a
                        // non-finite one, writes no opacity attribute.
                        if (std::isfinite(g->color.a) && g->color.a < 1)
                            w.attr("opacity", svgFormatFloat(std::max(0.0f, g->color.a)));
                        w.attr("preserveAspectRatio", "none");
                    } else {
                        w.open("path");
                        w.attr("d", xmlEscape(glyph->data)); w.attr("fill", svgColor(g->color));
                        w.attr("fill-rule", "nonzero"); w.attr("stroke", "none");
                    }
                    w.end();
                    continue;
                }
            }
            SVGFace face = vandrelFace(g->font);
            w.open("text");
            w.attr("x", X); w.attr("y", Y);
            w.attr("font-family", face.family); w.attr("font-size", f * g->scale);
            w.attr("font-weight", face.weight); w.attr("font-style", face.style);
            w.attr("fill", svgColor(g->color)); w.attr("dominant-baseline", "alphabetic");
            // This element has content, so it is closed by hand; Writer::end would make it empty.
            w.out += '>';
            w.out += xmlEscape(utf8(g->charCode));
            w.out += "</text>";
        }
    }
    // Padding counts on both sides: a width of 3 with f = 20 and p = 5 gives 70. The viewBox and
    // the pt size use the same numbers, so one user unit is one point.
    double W = 2 * p + f * list.width, H = 2 * p + f * (list.height + list.depth);
    std::string doc = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + svgFormatNumber(W) + " " +
                      svgFormatNumber(H) + "\" width=\"" + svgFormatNumber(W) + "pt\" height=\"" + svgFormatNumber(H) + "pt\">";
    return doc + w.out + "</svg>";
}

} // namespace vandrel
