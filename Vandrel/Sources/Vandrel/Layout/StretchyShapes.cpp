/*
 * Turns a label and a width in em into the vector path of a stretchy arrow, harpoon, brace or wide
 * accent. For table-driven shapes, the label selects a row of kImages, whose piece names lead to
 * SVG path text that is built once from glyph outlines and rectangles, 400 em long. The pieces are
 * parsed, shifted so that their heads land on the shape's ends, flattened to polygons, clipped to
 * their share of the width and joined; finished shapes are kept in a memo behind a mutex. Wide
 * accents and the simple line shapes bypass the table and are computed straight from their
 * dimensions.
 */
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Layout/SvgPathParser.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace vandrel {
namespace {

using P = PathCommand;

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Outlines of the Computer Modern glyphs that stretchy shapes are made of, in thousandths of an em,
// y downward: the arrows, harpoons and hooks of cmsy10/cmmi10/msam10 with y measured from the math
// axis, the horizontal brace pieces of cmex10 with y measured from their baseline.
constexpr struct { const char* name; const char* path; } kGlyphOutlines[] = {
    {"rightarrow", "M834 20C779 62 752 103 744 116C699 185 691 248 691 249C691 261 703 261 711 261C728 261 729 259 733 241C756 143 815 59 928 13C940 9 943 7 943 0C943 -7 937 -10 935 -11C891 -28 770 -78 732 -246C729 -258 728 -261 711 -261C703 -261 691 -261 691 -249C691 -247 700 -184 742 -117C762 -87 791 -52 834 -20L91 -20C73 -20 55 -20 55 0C55 20 73 20 91 20L834 20Z"},
    {"leftarrow", "M908 20C926 20 944 20 944 0C944 -20 926 -20 908 -20L165 -20C220 -62 247 -103 255 -116C300 -185 308 -248 308 -249C308 -261 296 -261 288 -261C271 -261 270 -259 266 -241C243 -143 184 -60 71 -13C60 -9 56 -7 56 0C56 7 61 9 71 13C175 56 242 134 267 246C270 258 271 261 288 261C296 261 308 261 308 249C308 247 299 184 257 117C237 87 208 52 165 20L908 20Z"},
    {"Rightarrow", "M726 -77C768 -41 819 -15 852 0C816 16 767 42 726 77L91 77C74 77 55 77 55 97C55 117 73 117 90 117L681 117C633 163 581 251 581 264C581 275 594 275 600 275C608 275 615 275 619 267C640 229 668 176 733 118C802 57 869 30 921 15C938 9 939 8 941 6C943 5 943 2 943 0C943 -2 943 -4 942 -6L939 -8C937 -9 936 -10 917 -16C782 -56 682 -147 626 -254C615 -274 614 -275 600 -275C594 -275 581 -275 581 -264C581 -251 632 -164 681 -117L90 -117C73 -117 55 -117 55 -97C55 -77 74 -77 91 -77L726 -77Z"},
    {"Leftarrow", "M909 117C926 117 944 117 944 97C944 77 926 77 908 77L273 77C231 41 180 15 147 0C183 -16 232 -42 273 -77L908 -77C926 -77 944 -77 944 -97C944 -117 926 -117 909 -117L318 -117C366 -163 418 -251 418 -264C418 -275 405 -275 399 -275C391 -275 384 -275 380 -267C359 -229 331 -176 266 -118C197 -57 130 -30 78 -15C61 -9 60 -8 58 -6C56 -5 56 -2 56 0C56 2 56 4 57 6L60 8C62 9 63 10 82 16C217 56 317 147 373 254C384 274 385 275 399 275C405 275 418 275 418 264C418 251 367 164 318 117L909 117Z"},
    {"rightharpoonup", "M916 20C938 20 944 20 944 4C944 -5 943 -6 925 -18C795 -96 748 -209 733 -247C728 -259 727 -261 711 -261C704 -261 692 -261 692 -250C692 -244 714 -178 761 -115C783 -84 806 -58 851 -20L91 -20C73 -20 55 -20 55 0C55 20 73 20 91 20L916 20Z"},
    {"rightharpoondown", "M851 20C815 50 790 75 761 115C714 177 692 243 692 250C692 261 704 261 711 261C718 261 722 261 726 258C728 257 729 256 736 238C791 106 880 44 935 11C941 8 944 6 944 -4C944 -20 938 -20 916 -20L91 -20C73 -20 55 -20 55 0C55 20 73 20 91 20L851 20Z"},
    {"leftharpoonup", "M908 20C926 20 944 20 944 0C944 -20 926 -20 908 -20L148 -20C184 -50 209 -75 238 -115C285 -177 307 -243 307 -250C307 -261 295 -261 288 -261C281 -261 277 -261 273 -258C271 -257 270 -256 262 -238C213 -119 135 -54 66 -13C57 -7 55 -6 55 5C55 20 61 20 83 20L908 20Z"},
    {"leftharpoondown", "M908 20C926 20 944 20 944 0C944 -20 926 -20 908 -20L83 -20C61 -20 55 -20 55 -5C55 5 57 7 65 12C197 91 242 189 267 248C271 259 272 261 288 261C295 261 307 261 307 250C307 244 285 178 238 115C216 84 193 58 148 20L908 20Z"},
    {"lhook", "M222 0C222 -9 216 -19 202 -20C117 -24 95 -67 95 -97C95 -134 127 -171 201 -174C222 -175 222 -193 222 -194C222 -214 202 -214 197 -214C137 -214 55 -176 55 -97C55 -18 137 20 197 20C202 20 222 20 222 0Z"},
    {"rhook", "M222 -97C222 -176 140 -214 80 -214C75 -214 55 -214 55 -194C55 -185 61 -175 75 -174C160 -170 182 -127 182 -97C182 -60 150 -23 76 -20C55 -19 55 -1 55 0C55 20 75 20 80 20C140 20 222 -18 222 -97Z"},
    {"twoheadrightarrow", "M726 -20C690 -44 638 -92 610 -167L579 -167C611 -80 670 -28 680 -20L91 -20C73 -20 56 -20 56 0C56 20 74 20 91 20L680 20C653 43 606 93 579 167L610 167C637 93 688 46 726 20L862 20C853 28 796 77 761 167L792 167C809 121 848 50 942 0C848 -51 808 -122 792 -167L761 -167C796 -77 853 -28 862 -20L726 -20Z"},
    {"twoheadleftarrow", "M908 20C926 20 943 20 943 0C943 -20 925 -20 908 -20L319 -20C346 -43 393 -93 420 -167L389 -167C362 -93 311 -46 273 -20L137 -20C146 -28 203 -77 238 -167L207 -167C190 -121 151 -50 57 0C151 51 191 122 207 167L238 167C203 77 146 28 137 20L273 20C309 44 361 92 389 167L420 167C388 80 329 28 319 20L908 20Z"},
    {"braceld", "M460 -92C460 -119 460 -120 439 -120C337 -120 112 -72 -24 172L-24 188C-24 213 -23 214 0 214C19 214 20 213 25 206C107 75 245 4 448 0C460 0 460 -7 460 -28L460 -92Z"},
    {"bracerd", "M474 172C338 -73 113 -120 11 -120C-10 -120 -10 -119 -10 -92L-10 -28C-10 -5 -10 0 4 0C65 1 164 9 254 53C362 107 403 170 428 209C431 214 437 214 450 214C473 214 474 213 474 188L474 172Z"},
    {"bracelu", "M460 -92C460 -115 460 -120 446 -120C385 -121 286 -129 196 -173C88 -227 47 -290 22 -329C19 -334 13 -334 0 -334C-23 -334 -24 -333 -24 -308L-24 -292C112 -47 337 0 439 0C460 0 460 -1 460 -28L460 -92Z"},
    {"braceru", "M474 -308C474 -333 473 -334 450 -334C431 -334 430 -333 425 -326C343 -195 205 -124 2 -120C-10 -120 -10 -113 -10 -92L-10 -28C-10 -1 -10 0 11 0C113 0 338 -48 474 -292L474 -308Z"},
};

const char* glyphOutline(std::string_view name) {
    for (const auto& g : kGlyphOutlines)
        if (name == g.name) return g.path;
    return nullptr;
}

// Six significant digits resolve whole units at the far end of a piece: 400000 is written in full,
// and 400000 - 168.3 = 399831.7 becomes 399832, off by less than 0.001 em. From 1000000 on, the
// exponent form would appear.
void appendNumber(std::string& out, double v) {
    char buf[32];
    // As printf's "%.6g" writes it in the C locale, whatever the process's locale.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
    out.append(buf, ec == std::errc() ? end : buf);
}

// A glyph outline scaled by `scale` and moved by (dx, dy), as path text.
std::string placed(std::string_view glyph, double dx, double dy, double scale = 1) {
    std::string out;
    // The scale applies before the offset, so dx and dy are in piece units at any scale: x = 943
    // at scale 0.6 with dx = 399400 lands on 399965.8.
    auto point = [&](double x, double y) {
        appendNumber(out, x * scale + dx);
        out += ' ';
        appendNumber(out, y * scale + dy);
        out += ' ';
    };
    for (const auto& c : parseSvgPathUncached(glyph)) {
        switch (c.type) {
        case P::Type::moveTo: out += 'M'; point(c.x, c.y); break;
        case P::Type::lineTo: out += 'L'; point(c.x, c.y); break;
        case P::Type::quadTo: out += 'Q'; point(c.x1, c.y1); point(c.x, c.y); break;
        case P::Type::cubicTo: out += 'C'; point(c.x1, c.y1); point(c.x2, c.y2); point(c.x, c.y); break;
        case P::Type::close: out += 'Z'; break;
        }
    }
    return out;
}

std::string rect(double x0, double y0, double x1, double y1) {
    std::string out = "M";
    appendNumber(out, x0);
    out += ' ';
    appendNumber(out, y0);
    out += 'H';
    appendNumber(out, x1);
    out += 'V';
    appendNumber(out, y1);
    out += 'H';
    appendNumber(out, x0);
    out += 'Z';
    return out;
}

// Units are thousandths of an em, so a piece is 400 em long. buildStretchyPath relies on this: a
// shift of w - 400 puts a piece's right end at w.
constexpr double kEnd = 400000;  // width of every piece, viewBox units

// An arrow-like piece: a glyph at one end of the 400-em piece and the 40-unit rule of the glyph's
// shaft (or the two rules of a double arrow) running to the other end, centred on row `axis`. The
// glyph may stand `inset` units in from its end (the short harpoon of an equilibrium) and may be
// scaled down with its shaft (arrows stacked closer than their full heads allow).
struct EndPieceStyle {
    bool doubleShaft = false;
    // glyphWidth is the width of the glyph's box before scaling, not of its ink; inset is in piece
    // units and is not scaled.
    double glyphWidth = 1000, inset = 0, scale = 1;
};

// The shaft runs to the middle of the glyph's box, where it lies on the glyph's own shaft. For
// rightarrow at the right end, the box starts at 400000 - 1000 = 399000 and the rule covers 0 to
// 399500. An unknown glyph gives an empty string.
std::string endPiece(const char* glyph, bool atRight, double axis, EndPieceStyle st = {}) {
    const char* g = glyphOutline(glyph);
    if (!g) return {};
    const double gw = st.glyphWidth * st.scale, half = 20 * st.scale;
    double gx = atRight ? kEnd - gw - st.inset : st.inset;
    double from = atRight ? 0 : st.inset + gw / 2, to = atRight ? kEnd - st.inset - gw / 2 : kEnd;
    std::string shaft = st.doubleShaft ? rect(from, axis - 117, to, axis - 77) + rect(from, axis + 77, to, axis + 117)
                                       : rect(from, axis - half, to, axis + half);
    return shaft + placed(g, gx, axis, st.scale);
}

// Horizontal braces from the four cmex10 brace pieces (450 units wide, baseline on row 334) and
// the 120-unit rule between them, as TeX's brace fills set them.
std::string bracePiece(std::string_view name) {
    // With glyph row 0 placed on row 334, the flat part spans rows 214 to 334, downward curls
    // reach 334 + 214 = 548 and upward ones reach row 0. That fills the 548 rows kImages gives to
    // both braces.
    const double base = 334, top = base - 120, w = 450, mid = kEnd / 2;
    auto piece = [&](const char* glyph, double x) { return placed(glyphOutline(glyph), x, base); };
    bool under = contains(name, "under");
    if (name.substr(0, 4) == "left")
        return piece(under ? "bracelu" : "braceld", 0) + rect(w - 30, top, kEnd, base);
    if (name.substr(0, 5) == "right")
        return rect(0, top, kEnd - w + 30, base) + piece(under ? "braceru" : "bracerd", kEnd - w);
    // The middle piece has its point at 200000, where its two glyphs join. buildStretchyPath
    // shifts it by w / 2 - 200, which brings that point to the centre of the shape.
    return rect(0, top, mid - w + 30, base) + piece(under ? "bracerd" : "braceru", mid - w) +
           piece(under ? "braceld" : "bracelu", mid) + rect(mid + w - 30, top, kEnd, base);
}

// The pieces of \overgroup and \undergroup: the arc's end cap (435 units wide, 342 rows tall, the
// cap of the wide accent below) and the 80-row bar running to the far end; mirrored for the right
// piece, upside down for the under-group.
std::string groupPiece(bool right, bool under) {
    std::string out;
    auto point = [&](double x, double y) {
        // Every coordinate passes through this lambda, so one description of the left over-group
        // yields all four pieces: x = 435 becomes 399565 on the right, and row 80 becomes 262 when
        // under is set.
        appendNumber(out, right ? kEnd - x : x);
        out += ' ';
        appendNumber(out, under ? 342 - y : y);
        out += ' ';
    };
    auto cubic = [&](double x1, double y1, double x2, double y2, double x, double y) {
        out += 'C';
        point(x1, y1);
        point(x2, y2);
        point(x, y);
    };
    out += 'M';
    point(435, 80);
    cubic(64, 80, 168.3, 229.4, 21, 260);
    cubic(15.1, 261.2, 3, 260, 3, 260);
    cubic(1, 260, 0, 259, 0, 257);
    out += 'L';
    point(0, 219);
    cubic(76, 61, 257, 0, 435, 0);
    out += 'L';
    point(kEnd, 0);
    out += 'L';
    point(kEnd, 80);
    out += 'Z';
    return out;
}

// Returns an empty string for a name it doesn't know. For a single arrow the axis is half the
// vbHeight of the kImages rows that use it: 261 for 522, 280 for 560, 167 for 334. pieceCommands
// centres on that half height, so another axis would move the shaft off the middle.
std::string buildPath(std::string_view name) {
    if (name == "rightarrow") return endPiece("rightarrow", true, 261);
    if (name == "leftarrow") return endPiece("leftarrow", false, 261);
    if (name == "doublerightarrow") return endPiece("Rightarrow", true, 280, {.doubleShaft = true});
    if (name == "doubleleftarrow") return endPiece("Leftarrow", false, 280, {.doubleShaft = true});
    if (name == "rightharpoon") return endPiece("rightharpoonup", true, 261);
    if (name == "rightharpoondown") return endPiece("rightharpoondown", true, 261);
    if (name == "leftharpoon") return endPiece("leftharpoonup", false, 261);
    if (name == "leftharpoondown") return endPiece("leftharpoondown", false, 261);
    // The pairs of \xrightleftharpoons and \xleftrightharpoons, the upper harpoon 2 pt above the
    // lower one as in TeX's \rightleftharpoons: each half carries its harpoon and the other's shaft.
    const std::string upperShaft = rect(0, 238, kEnd, 278), lowerShaft = rect(0, 438, kEnd, 478);
    if (name == "rightharpoonplus") return endPiece("rightharpoonup", true, 258) + lowerShaft;
    if (name == "leftharpoonplus") return endPiece("leftharpoonup", false, 258) + lowerShaft;
    if (name == "leftharpoondownplus") return endPiece("leftharpoondown", false, 458) + upperShaft;
    if (name == "rightharpoondownplus") return endPiece("rightharpoondown", true, 458) + upperShaft;
    // \xrightleftarrows: a right arrow 0.34 em above a left arrow; each half carries its arrow and
    // the other arrow's shaft.
    if (name == "rightarrowabovebar") return endPiece("rightarrow", true, 280) + rect(0, 600, kEnd, 640);
    if (name == "baraboveleftarrow") return rect(0, 260, kEnd, 300) + endPiece("leftarrow", false, 620);
    // Equilibria: a long harpoon and a short one, the short one 0.25 em in from both ends (its head
    // and the far end of its shaft, which ends where the ink of a harpoon glyph starts).
    const double inset = 250, shortEnd = kEnd - inset - 55;
    if (name == "baraboveshortleftharpoon")
        return upperShaft + endPiece("leftharpoondown", false, 458, {.inset = inset});
    if (name == "rightharpoonaboveshortbar") return endPiece("rightharpoonup", true, 258) + rect(0, 438, shortEnd, 478);
    if (name == "shortbaraboveleftharpoon")
        return rect(inset + 55, 238, kEnd, 278) + endPiece("leftharpoondown", false, 458);
    if (name == "shortrightharpoonabovebar") return endPiece("rightharpoonup", true, 258, {.inset = inset}) + lowerShaft;
    // \xtofrom: a right arrow above a left arrow in 0.528 em, so both are drawn at 0.6 of their size.
    const EndPieceStyle small{.scale = 0.6};
    if (name == "rightToFrom") return endPiece("rightarrow", true, 160, small) + rect(0, 356, kEnd, 380);
    if (name == "leftToFrom") return rect(0, 148, kEnd, 172) + endPiece("leftarrow", false, 368, small);
    // A hook's box is 278 units wide, so the shaft starts 139 units in. With the default width it
    // would start at 500 and leave a gap, since the hook's ink ends at 222.
    if (name == "lefthook") return endPiece("lhook", false, 261, {.glyphWidth = 278});
    if (name == "righthook") return endPiece("rhook", true, 261, {.glyphWidth = 278});
    if (name == "twoheadrightarrow") return endPiece("twoheadrightarrow", true, 167);
    if (name == "twoheadleftarrow") return endPiece("twoheadleftarrow", false, 167);
    if (name == "leftmapsto") return "M40 281 V448H0V74H40V241H400000v40z";
    if (name == "longequal") return rect(0, 50, kEnd, 90) + rect(0, 244, kEnd, 284);
    if (name == "leftlinesegment") return rect(0, 241, kEnd, 281) + rect(0, 74, 40, 448);
    if (name == "rightlinesegment") return rect(0, 241, kEnd, 281) + rect(kEnd - 40, 74, kEnd, 448);
    if (name == "leftbracketover") return "M0 30H399995V150H120V440H0Z";
    if (name == "rightbracketover") return "M0 30H399995V440H399875V150H0Z";
    if (name == "leftbracketunder") return "M0 0H120V290H399995V410H0Z";
    if (name == "rightbracketunder") return "M0 290H399875V0H399995V410H0Z";
    if (contains(name, "group")) return groupPiece(name.substr(0, 5) == "right", contains(name, "under"));
    if (contains(name, "brace")) return bracePiece(name);
    return {};
}

// pathForName builds exactly this list, so a new piece needs both a branch in buildPath and an
// entry here; otherwise buildStretchyPath rejects the labels that use it.
constexpr std::string_view kPieceNames[] = {
    "rightarrow", "leftarrow", "doubleleftarrow", "doublerightarrow", "leftharpoon", "leftharpoonplus",
    "leftharpoondown", "leftharpoondownplus", "rightharpoon", "rightharpoonplus", "rightharpoondown",
    "rightharpoondownplus", "lefthook", "righthook", "leftbrace", "midbrace", "rightbrace", "leftbraceunder",
    "midbraceunder", "rightbraceunder", "longequal", "leftlinesegment", "rightlinesegment", "leftmapsto",
    "twoheadleftarrow", "twoheadrightarrow", "rightarrowabovebar", "baraboveleftarrow", "leftbracketover",
    "rightbracketover", "leftbracketunder", "rightbracketunder", "baraboveshortleftharpoon",
    "rightharpoonaboveshortbar", "shortbaraboveleftharpoon", "shortrightharpoonabovebar", "leftToFrom", "rightToFrom", "leftgroup", "leftgroupunder", "rightgroup",
    "rightgroupunder"};

struct ImageRow {
    std::string_view label;
    std::initializer_list<std::string_view> paths;
    double minWidth, vbHeight;
    // Null for shapes of several pieces, which are placed by their order in the row instead of by
    // alignment.
    const char* align;
};

// Labels are stored without a backslash. The number of pieces picks the layout in
// buildStretchyPath, and vbHeight has to suit the rows the pieces were drawn on, since whatever
// lies outside 0 to vbHeight is clipped away.
const ImageRow kImages[] = {
    {"overrightarrow", {"rightarrow"}, 0.888, 522, "xMaxYMin"},
    {"overleftarrow", {"leftarrow"}, 0.888, 522, "xMinYMin"},
    {"underrightarrow", {"rightarrow"}, 0.888, 522, "xMaxYMin"},
    {"underleftarrow", {"leftarrow"}, 0.888, 522, "xMinYMin"},
    {"xrightarrow", {"rightarrow"}, 1.469, 522, "xMaxYMin"},
    {"cdrightarrow", {"rightarrow"}, 3.0, 522, "xMaxYMin"},
    {"cdleftarrow", {"leftarrow"}, 3.0, 522, "xMinYMin"},
    {"xleftarrow", {"leftarrow"}, 1.469, 522, "xMinYMin"},
    {"Overrightarrow", {"doublerightarrow"}, 0.888, 560, "xMaxYMin"},
    {"xRightarrow", {"doublerightarrow"}, 1.526, 560, "xMaxYMin"},
    {"xLeftarrow", {"doubleleftarrow"}, 1.526, 560, "xMinYMin"},
    {"overleftharpoon", {"leftharpoon"}, 0.888, 522, "xMinYMin"},
    {"xleftharpoonup", {"leftharpoon"}, 0.888, 522, "xMinYMin"},
    {"xleftharpoondown", {"leftharpoondown"}, 0.888, 522, "xMinYMin"},
    {"overrightharpoon", {"rightharpoon"}, 0.888, 522, "xMaxYMin"},
    {"xrightharpoonup", {"rightharpoon"}, 0.888, 522, "xMaxYMin"},
    {"xrightharpoondown", {"rightharpoondown"}, 0.888, 522, "xMaxYMin"},
    {"xlongequal", {"longequal"}, 0.888, 334, "xMinYMin"},
    {"cdlongequal", {"longequal"}, 3.0, 334, "xMinYMin"},
    {"xtwoheadleftarrow", {"twoheadleftarrow"}, 0.888, 334, "xMinYMin"},
    {"xtwoheadrightarrow", {"twoheadrightarrow"}, 0.888, 334, "xMaxYMin"},
    {"overleftrightarrow", {"leftarrow", "rightarrow"}, 0.888, 522, nullptr},
    {"underleftrightarrow", {"leftarrow", "rightarrow"}, 0.888, 522, nullptr},
    {"xleftrightarrow", {"leftarrow", "rightarrow"}, 1.75, 522, nullptr},
    {"xLeftrightarrow", {"doubleleftarrow", "doublerightarrow"}, 1.75, 560, nullptr},
    {"xrightleftharpoons", {"leftharpoondownplus", "rightharpoonplus"}, 1.75, 716, nullptr},
    {"xleftrightharpoons", {"leftharpoonplus", "rightharpoondownplus"}, 1.75, 716, nullptr},
    {"xrightequilibrium", {"baraboveshortleftharpoon", "rightharpoonaboveshortbar"}, 1.75, 716, nullptr},
    {"xleftequilibrium", {"shortbaraboveleftharpoon", "shortrightharpoonabovebar"}, 1.75, 716, nullptr},
    {"xhookleftarrow", {"leftarrow", "righthook"}, 1.08, 522, nullptr},
    {"xhookrightarrow", {"lefthook", "rightarrow"}, 1.08, 522, nullptr},
    {"overlinesegment", {"leftlinesegment", "rightlinesegment"}, 0.888, 522, nullptr},
    {"underlinesegment", {"leftlinesegment", "rightlinesegment"}, 0.888, 522, nullptr},
    {"overgroup", {"leftgroup", "rightgroup"}, 0.888, 342, nullptr},
    {"undergroup", {"leftgroupunder", "rightgroupunder"}, 0.888, 342, nullptr},
    {"xmapsto", {"leftmapsto", "rightarrow"}, 1.5, 522, nullptr},
    {"xtofrom", {"leftToFrom", "rightToFrom"}, 1.75, 528, nullptr},
    {"xrightleftarrows", {"baraboveleftarrow", "rightarrowabovebar"}, 1.75, 901, nullptr},
    {"overbrace", {"leftbrace", "midbrace", "rightbrace"}, 0.888, 548, nullptr},
    {"underbrace", {"leftbraceunder", "midbraceunder", "rightbraceunder"}, 0.888, 548, nullptr},
    {"overbracket", {"leftbracketover", "rightbracketover"}, 1.6, 440, nullptr},
    {"underbracket", {"leftbracketunder", "rightbracketunder"}, 1.6, 410, nullptr},
};

std::string_view withoutBackslashes(std::string_view label) {
    while (!label.empty() && label.front() == '\\') label.remove_prefix(1);
    return label;
}

// Piece commands in em, moved right by xShift and centred vertically on the shape's middle row.
PathCommands pieceCommands(std::string_view name, double xShift, double vbHeight) {
    auto text = pathForName(name);
    if (!text) return {};
    PathCommands out = parseSvgPath(*text);
    for (auto& c : out) {
        if (c.type == P::Type::close) continue;
        // Scaling comes before the shift: for w = 2 and a shift of w - 400 = -398, the rightarrow
        // tip at 399943 lands on 1.943. Row 261 of a 522-row image becomes y = 0.
        c.x = xShift + 0.001 * c.x;
        c.y = 0.001 * (c.y - vbHeight / 2);
        c.x1 = xShift + 0.001 * c.x1;
        c.y1 = 0.001 * (c.y1 - vbHeight / 2);
        c.x2 = xShift + 0.001 * c.x2;
        c.y2 = 0.001 * (c.y2 - vbHeight / 2);
    }
    return out;
}

// Places each piece so that its decorated end meets the end of the shape, then keeps only its own
// slice. The width is used as given, and a single piece spans it up to 400 em.
std::optional<StretchyPath> buildStretchyPath(std::string_view rawLabel, double w) {
    auto row = vandrelImageData(rawLabel);
    if (!row) return std::nullopt;
    const std::string_view label = withoutBackslashes(rawLabel);
    const double H = row->vbHeight, y0 = -0.0005 * H, y1 = 0.0005 * H;
    // All names are checked before anything is drawn, so an unknown piece gives no shape rather
    // than part of one.
    for (const auto& name : row->paths)
        if (!pathForName(name)) return std::nullopt;
    PathCommands out;
    auto add = [&](const std::string& name, double shift, double from, double to) {
        PathCommands clipped = clipPathToRect(pieceCommands(name, shift, H), from, to, y0, y1);
        out.insert(out.end(), clipped.begin(), clipped.end());
    };
    const auto& p = row->paths;
    // Neighbouring pieces overlap by 0.02 em: each piece is filled on its own, and pieces that only
    // touched would leave a faint anti-aliased seam.
    const double lap = 0.01;
    if (p.size() == 1) {
        // xMaxYMin shows the right end of the piece, as the shift w - 400 carries unit 400000 to
        // w. With no shift, the glyph at the left end stays at 0.
        add(p[0], row->align == "xMaxYMin" ? w - 400 : 0, 0, w);
    } else if (p.size() == 2) {
        if (p[0] == "leftmapsto" && p[1] == "rightarrow") {
            add(p[0], 0, 0, 0.04);
            // Rows 241 and 281 become -0.02 and 0.02, the edges of the shaft. For w = 2 the
            // rectangle ends at 0.04, within the upright bar; beyond 400.04 em it fills the
            // stretch before the arrow piece begins.
            double a = 0.001 * (241 - H / 2), b = 0.001 * (281 - H / 2), right = std::max(w - 400, 0.04);
            out.insert(out.end(), {P::moveTo(0, a), P::lineTo(right, a), P::lineTo(right, b), P::lineTo(0, b), P::close()});
            add(p[1], w - 400, 0, w);
        } else {
            add(p[0], 0, 0, w / 2 + lap);
            add(p[1], w - 400, w / 2 - lap, w);
        }
    } else if (p.size() == 3) {
        bool brace = label == "overbrace" || label == "underbrace";
        // The middle piece of a brace takes the central half, the sides about a quarter each. For
        // w = 2 the slices are 0 to 0.512, 0.49 to 1.51 and 1.488 to 2, with the point at 1.
        add(p[0], 0, 0, (brace ? 0.251 * w : w / 2) + lap);
        add(p[1], w / 2 - 200, brace ? 0.25 * w - lap : 0, brace ? 0.75 * w + lap : w);
        add(p[2], w - 400, (brace ? 0.749 * w : w / 2) - lap, w);
    } else {
        return std::nullopt;
    }
    return StretchyPath{std::move(out), H / 1000};
}

} // namespace

std::optional<VandrelImageData> vandrelImageData(std::string_view rawLabel) {
    std::string_view label = withoutBackslashes(rawLabel);
    for (const auto& r : kImages)
        if (r.label == label) {
            VandrelImageData d;
            for (auto p : r.paths) d.paths.emplace_back(p);
            d.minWidth = r.minWidth;
            d.vbHeight = r.vbHeight;
            if (r.align) d.align = r.align;
            return d;
        }
    return std::nullopt;
}

std::optional<std::string> pathForName(std::string_view name) {
    // Built once per name; the table is small and fixed.
    static const std::unordered_map<std::string_view, std::string> kPaths = [] {
        std::unordered_map<std::string_view, std::string> m;
        for (auto n : kPieceNames)
            if (auto text = buildPath(n); !text.empty()) m.emplace(n, std::move(text));
        return m;
    }();
    auto it = kPaths.find(name);
    if (it == kPaths.end()) return std::nullopt;
    return it->second;
}

// Reduces each subpath to a list of points. Whether it was closed is not recorded: close, the next
// moveTo and the end of the input all finish a contour alike.
std::vector<std::vector<std::pair<double, double>>> flattenPathToContours(const PathCommands& commands) {
    std::vector<std::vector<std::pair<double, double>>> contours;
    std::vector<std::pair<double, double>> current;
    // The last point reached, kept because a curve command holds its control points and end but
    // not its start.
    double cx = 0, cy = 0;
    for (const auto& c : commands) {
        switch (c.type) {
        case P::Type::moveTo:
            if (!current.empty()) contours.push_back(std::move(current));
            current.clear();
            current.emplace_back(c.x, c.y);
            break;
        case P::Type::lineTo: current.emplace_back(c.x, c.y); break;
        case P::Type::cubicTo:
            // The start point is already in the contour, so k begins at 1; k = 16 gives t = 1 and
            // thus the end point. Halfway, at k = 8, the weights are 1/8, 3/8, 3/8 and 1/8.
            for (int k = 1; k <= 16; ++k) {
                double t = k / 16.0, u = 1 - t;
                current.emplace_back(u * u * u * cx + 3 * u * u * t * c.x1 + 3 * u * t * t * c.x2 + t * t * t * c.x,
                                     u * u * u * cy + 3 * u * u * t * c.y1 + 3 * u * t * t * c.y2 + t * t * t * c.y);
            }
            break;
        case P::Type::quadTo:
            for (int k = 1; k <= 16; ++k) {
                double t = k / 16.0, u = 1 - t;
                current.emplace_back(u * u * cx + 2 * u * t * c.x1 + t * t * c.x, u * u * cy + 2 * u * t * c.y1 + t * t * c.y);
            }
            break;
        case P::Type::close:
            if (!current.empty()) contours.push_back(std::move(current));
            current.clear();
            continue;  // the pen stays where it is
        }
        cx = c.x;
        cy = c.y;
    }
    if (!current.empty()) contours.push_back(std::move(current));
    return contours;
}

// Clips edge by edge and strings the surviving parts of a contour together as one subpath, in
// their original order. Curves become lines on the way, each contour is taken as closed, and the
// output has no close commands.
PathCommands clipPathToRect(const PathCommands& commands, double xMin, double xMax, double yMin, double yMax) {
    PathCommands out;
    for (const auto& contour : flattenPathToContours(commands)) {
        if (contour.size() < 2) continue;
        bool started = false;
        double lastX = 0, lastY = 0;
        for (size_t i = 0; i < contour.size(); ++i) {
            auto [ax, ay] = contour[i];
            // The modulo adds the edge from the last point back to the first, which closes the
            // contour.
            auto [bx, by] = contour[(i + 1) % contour.size()];
            double dx = bx - ax, dy = by - ay, t0 = 0, t1 = 1;
            bool keep = true;
            auto clip = [&](double p, double q) {  // Liang–Barsky: p t <= q
                if (p == 0) return q >= 0;
                double r = q / p;
                // A negative p means the edge enters across this side, which raises t0; a positive
                // one means it leaves, which lowers t1. An edge from x = 0 to 10 against the range
                // 2 to 6 keeps t from 0.2 to 0.6.
                if (p < 0) t0 = std::max(t0, r);
                else t1 = std::min(t1, r);
                return true;
            };
            // A practically vertical edge would mean dividing by almost nothing, so its position
            // alone decides whether it is kept.
            if (std::abs(dx) < 1e-12) keep = ax >= xMin && ax <= xMax;
            else keep = clip(-dx, ax - xMin) && clip(dx, xMax - ax);
            if (keep) {
                if (std::abs(dy) < 1e-12) keep = ay >= yMin && ay <= yMax;
                else keep = clip(-dy, ay - yMin) && clip(dy, yMax - ay);
            }
            // Edges wholly outside end up with t0 at or beyond t1, as do those that only touch a
            // side at one point; the margin drops tiny slivers too.
            if (!keep || !(t1 - 1e-9 > t0)) continue;
            double sx = ax + t0 * dx, sy = ay + t0 * dy, ex = ax + t1 * dx, ey = ay + t1 * dy;
            if (!started) {
                out.push_back(P::moveTo(sx, sy));
                started = true;
            } else if (std::abs(sx - lastX) > 1e-9 || std::abs(sy - lastY) > 1e-9) {
                // The contour left the rectangle and came back, so a line joins exit and re-entry.
                // For a shaft cut at xMax both points lie on that side, and the line becomes the
                // cut edge.
                out.push_back(P::lineTo(sx, sy));
            }
            out.push_back(P::lineTo(ex, ey));
            lastX = ex;
            lastY = ey;
        }
    }
    return out;
}

// Memoises buildStretchyPath. The label is stored as given, so spellings with and without a
// backslash take separate entries. Callers get a copy they can change, which
// vandrelCdVertArrowFromRightarrow does.
std::optional<StretchyPath> vandrelStretchyPath(std::string_view label, double widthEm) {
    struct Key {
        std::string label;
        // Comparing the width's bit pattern is exact and lets a NaN find its own entry, which
        // comparing doubles would never do.
        uint64_t bits;
        bool operator==(const Key&) const = default;
    };
    struct Hash {
        size_t operator()(const Key& k) const { return std::hash<std::string>()(k.label) ^ (std::hash<uint64_t>()(k.bits) * 31); }
    };
    static std::mutex mutex;
    static std::unordered_map<Key, StretchyPath, Hash> memo;
    uint64_t bits;
    std::memcpy(&bits, &widthEm, sizeof bits);
    Key key{std::string(label), bits};
    // Holding the lock through the build keeps two threads from building the same shape at once.
    // The mutex is not recursive, so nothing that buildStretchyPath calls may come back into this
    // function.
    std::lock_guard<std::mutex> lock(mutex);
    if (auto it = memo.find(key); it != memo.end()) return it->second;
    auto built = buildStretchyPath(label, widthEm);
    if (built) {
        // Once 128 shapes are stored, the next new one empties the memo first, which bounds its
        // size. Failed builds are not stored.
        if (memo.size() > 127) memo.clear();
        memo.emplace(std::move(key), *built);
    }
    return built;
}

namespace {

// Draws the arc of groupPiece at the exact width b, with both caps in one outline. For b = 2, c is
// 0.435 and g is 0.001; for b = 0.4, c is 0.2, so the caps are squeezed sideways and meet in the
// middle. The height stays 0.342 em either way.
AccentPath groupArc(double b, bool over) {
    const double hEm = 0.342, c = std::min(b / 2, 0.435), g = c / 435;
    // Rows in thousandths of an em, counted down from the top (mirrored for the under-group).
    auto Y = [&](double row) { return 0.001 * (over ? row : 342 - row); };
    PathCommands p{
        P::moveTo(c, Y(80)),
        P::cubicTo(64 * g, Y(80), 168.3 * g, Y(229.4), 21 * g, Y(260)),
        P::cubicTo(15.1 * g, Y(261.2), 3 * g, Y(260), 3 * g, Y(260)),
        P::cubicTo(g, Y(260), 0, Y(259), 0, Y(257)),
        P::lineTo(0, Y(219)),
        P::cubicTo(76 * g, Y(61), 257 * g, Y(0), c, Y(0)),
        P::lineTo(b - c, Y(0)),
        P::cubicTo(b - 257 * g, Y(0), b - 76 * g, Y(61), b, Y(219)),
        P::lineTo(b, Y(257)),
        P::cubicTo(b, Y(259), b - g, Y(260), b - 3 * g, Y(260)),
        P::cubicTo(b - 3 * g, Y(260), b - 15.1 * g, Y(261.2), b - 21 * g, Y(260)),
        P::cubicTo(b - 168.3 * g, Y(229.4), b - 64 * g, Y(80), b - c, Y(80)),
        P::close()};
    return AccentPath{std::move(p), b, hEm, true};
}

// The wide accents are drawn in a box of fixed proportions that is stretched to the base: every
// outline below is given in units of that box (x from 0 to 1 across the width, y from 0 at the top
// to 1 at the bottom) and scaled to the accent's width and height.
struct Unit { double x, y; };

// Joins the points in order and closes the ring. Width and height scale separately, so a wider
// base stretches an accent without making it taller.
AccentPath stretchedOutline(const std::vector<Unit>& points, double width, double height) {
    PathCommands p;
    for (size_t i = 0; i < points.size(); ++i) {
        double x = points[i].x * width, y = points[i].y * height;
        p.push_back(i == 0 ? P::moveTo(x, y) : P::lineTo(x, y));
    }
    p.push_back(P::close());
    return AccentPath{std::move(p), width, height, true};
}

// A hat (or, upside down, a check): two straight strokes meeting at the apex, thin at their ends
// and thickest where they meet, as the extension font's wide hats are drawn.
AccentPath hatOutline(double width, double height, bool check) {
    // The upper edge runs left to right and the lower edge comes back. Measured vertically, the
    // band is 0.12 of the height at its ends and 0.2 at the apex: 0.036 and 0.06 em for a height
    // of 0.3.
    std::vector<Unit> pts{{0, 0.88}, {0.5, 0}, {1, 0.88}, {1, 1}, {0.5, 0.2}, {0, 1}};
    if (check)
        for (auto& u : pts) u.y = 1 - u.y;
    return stretchedOutline(pts, width, height);
}

// A tilde: one period of a wave, the band thickest in the middle and thinner towards its ends.
AccentPath tildeOutline(double width, double height) {
    constexpr int n = 32;
    constexpr double pi = 3.14159265358979323846;
    std::vector<Unit> upper, lower;
    for (int i = 0; i <= n; ++i) {
        double u = double(i) / n, thick = 0.16 + 0.12 * std::sin(pi * u);
        // The phase runs from 0.05 to 0.95 of a cycle, so the wave starts a little above the
        // middle and ends a little below. The centre line peaks at 0.14, where half the thickness
        // is about 0.12, which keeps the band inside the box.
        double centre = 0.5 - (0.5 - 0.14) * std::sin(2 * pi * (u * 0.9 + 0.05));
        upper.push_back({u, centre - thick / 2});
        lower.push_back({u, centre + thick / 2});
    }
    // The lower edge is appended backwards so that the outline returns from right to left; in
    // forward order it would cross itself.
    upper.insert(upper.end(), lower.rbegin(), lower.rend());
    return stretchedOutline(upper, width, height);
}

// The vector arrow: a short right arrow in the top of a 0.471 by 0.714 em box, so that set on an
// x-height letter it stands where the math italic font's vector accent does.
AccentPath vecOutline() {
    const double w = 0.471, h = 0.714;
    std::vector<Unit> em{{0.030, 0.098}, {0.372, 0.098}, {0.330, 0.040}, {0.352, 0.028}, {0.446, 0.114},
                         {0.352, 0.200}, {0.330, 0.188}, {0.372, 0.130}, {0.030, 0.130}};
    // The points are written in em, and stretchedOutline multiplies by the box again, hence the
    // division. The base's width plays no part here.
    for (auto& u : em) u = {u.x / w, u.y / h};
    return stretchedOutline(em, w, h);
}

// Image index of the hat, check and tilde for a base of `groupLen` characters.
int wideAccentIndex(int groupLen) { return groupLen >= 6 ? 4 : groupLen / 2 + 1; }

} // namespace

std::optional<AccentPath> vandrelAccentPath(std::string_view label, double b, int groupLen) {
    if (label == "\\overgroup" || label == "\\undergroup") return groupArc(b, label == "\\overgroup");
    if (label == "\\vec") return vecOutline();
    // Up to one character gives 1, two or three give 2, four or five give 3, and six or more give
    // 4. The clamp keeps the index in that range: a length of -4 would give -1 and index heights
    // before its start.
    const int i = wideAccentIndex(std::max(groupLen, 0));
    if (label == "\\widehat" || label == "\\widecheck") {
        constexpr double heights[] = {0.24, 0.3, 0.3, 0.42};
        return hatOutline(b, heights[i - 1], label == "\\widecheck");
    }
    if (label == "\\widetilde" || label == "\\utilde") {
        constexpr double heights[] = {0.26, 0.286, 0.3, 0.34};
        return tildeOutline(b, heights[i - 1]);
    }
    return std::nullopt;
}

// Stands the horizontal arrow upright, centred on the math axis. With total = 3 and axisHeight =
// 0.25, below is 1.25, so it spans y = -1.75 to 1.25 and its middle is at -0.25, above the
// baseline at 0.
std::optional<StretchyPath> vandrelCdVertArrowFromRightarrow(bool down, double total, double axisHeight) {
    auto arrow = vandrelStretchyPath("\\cdrightarrow", total);
    if (!arrow) return std::nullopt;
    // An arrow shorter than twice the axis height would end above the baseline; the clamp rests
    // its lower end on it.
    const double h = arrow->heightEm, below = std::max(total / 2 - axisHeight, 0.0);
    for (auto& c : arrow->commands) {
        if (c.type == P::Type::close) continue;
        auto turn = [&](double& x, double& y) {
            // Both values are computed before either is stored, because ny needs the old x. The
            // centred y turns into an x between 0 and h. The end at x = total lands on below when
            // pointing down and on below - total when pointing up.
            double nx = h / 2 + y, ny = down ? x - (total - below) : below - x;
            x = nx;
            y = ny;
        };
        turn(c.x, c.y);
        turn(c.x1, c.y1);
        turn(c.x2, c.y2);
    }
    return StretchyPath{std::move(arrow->commands), h};
}

// An open line from (0, 0) to (w, 0), with negative y for a brace above. For w = 2 and h = 0.2 it
// lies flat at y = -0.12 from x = 0.4 to 0.95 and from 1.05 to 1.6, with its point at (1, -0.2).
PathCommands horizBracePath(double w, double h, bool over) {
    double h2 = w / 2, e = over ? -0.6 * h : 0.6 * h, tip = over ? -h : h;
    return {P::moveTo(0, 0),          P::quadTo(0, e, 0.4 * h2, e), P::lineTo(h2 - 0.05, e), P::lineTo(h2, tip),
            P::lineTo(h2 + 0.05, e), P::lineTo(w - 0.4 * h2, e),   P::quadTo(w, e, w, 0)};
}

// Builds shapes from open lines, without close commands, around the middle of a box that spans y =
// -h to 0. For h = 0.5, c is -0.25 and d is 0.175, so a head reaches from -0.425 to -0.075. Labels
// are matched with their backslash.
PathCommands stretchyAccentPath(std::string_view label, double w, double h) {
    const double c = -h / 2, d = 0.35 * h;
    auto leftHead = [&](PathCommands& p, double y) {
        p.push_back(P::moveTo(d, y - d));
        p.push_back(P::lineTo(0, y));
        p.push_back(P::lineTo(d, y + d));
    };
    auto rightHead = [&](PathCommands& p, double y) {
        p.push_back(P::moveTo(w - d, y - d));
        p.push_back(P::lineTo(w, y));
        p.push_back(P::lineTo(w - d, y + d));
    };
    auto shaft = [&](PathCommands& p, double y) {
        p.push_back(P::moveTo(0, y));
        p.push_back(P::lineTo(w, y));
    };
    PathCommands p;
    if (label == "\\overleftarrow" || label == "\\underleftarrow" || label == "\\xleftarrow" || label == "\\xLeftarrow") {
        leftHead(p, c);
        shaft(p, c);
    } else if (label == "\\overleftrightarrow" || label == "\\underleftrightarrow" || label == "\\xleftrightarrow" ||
               label == "\\xLeftrightarrow") {
        leftHead(p, c);
        shaft(p, c);
        rightHead(p, c);
    } else if (label == "\\xlongequal") {
        shaft(p, c - 0.04);
        shaft(p, c + 0.04);
    } else if (label == "\\xhookleftarrow") {
        leftHead(p, c);
        shaft(p, c);
        // Continues from (w, c), where the shaft left the pen, so it has to follow that call
        // directly. The hook extends d beyond w.
        p.push_back(P::quadTo(w + d, c, w + d, c + d));
    } else if (label == "\\xhookrightarrow") {
        p.push_back(P::moveTo(-d, c - d));
        p.push_back(P::quadTo(-d, c, 0, c));
        p.push_back(P::lineTo(w, c));
        rightHead(p, c);
    } else if (label == "\\xrightharpoonup" || label == "\\xleftharpoonup" || label == "\\xrightharpoondown" ||
               label == "\\xleftharpoondown") {
        double barb = contains(label, "up") ? -d : d;
        if (contains(label, "right")) {
            shaft(p, c);
            p.push_back(P::moveTo(w - d, c + barb));
            p.push_back(P::lineTo(w, c));
        } else {
            p.push_back(P::moveTo(d, c + barb));
            p.push_back(P::lineTo(0, c));
            p.push_back(P::lineTo(w, c));
        }
    } else if (label == "\\xrightleftharpoons" || label == "\\xleftrightharpoons") {
        // The lines are 0.12 em apart, and the barbs sit on their outer sides, above at the right
        // and below at the left, so they cannot touch.
        shaft(p, c - 0.06);
        p.push_back(P::moveTo(w - d, c - 0.06 - d));
        p.push_back(P::lineTo(w, c - 0.06));
        p.push_back(P::moveTo(w, c + 0.06));
        p.push_back(P::lineTo(0, c + 0.06));
        p.push_back(P::moveTo(d, c + 0.06 + d));
        p.push_back(P::lineTo(0, c + 0.06));
    } else if (label == "\\xtofrom" || label == "\\xrightleftarrows") {
        // Two full arrows, their heads kept apart so the pair reads as two arrows.
        const double s = 0.09, e = 0.07;
        // As e is smaller than s, the inner arms of the heads stop at c - 0.02 and c + 0.02,
        // leaving 0.04 em between them.
        p.push_back(P::moveTo(0, c - s));
        p.push_back(P::lineTo(w, c - s));
        p.push_back(P::moveTo(w - e, c - s - e));
        p.push_back(P::lineTo(w, c - s));
        p.push_back(P::lineTo(w - e, c - s + e));
        p.push_back(P::moveTo(w, c + s));
        p.push_back(P::lineTo(0, c + s));
        p.push_back(P::moveTo(e, c + s - e));
        p.push_back(P::lineTo(0, c + s));
        p.push_back(P::lineTo(e, c + s + e));
    } else if (label == "\\xrightequilibrium" || label == "\\xleftequilibrium") {
        // Harpoons of unequal length: the long one shows the side the equilibrium lies on.
        const bool right = label == "\\xrightequilibrium";
        // The short harpoon keeps the middle three fifths of the width: for w = 2 it runs from 0.4
        // to 1.6.
        const double s = 0.06, x0 = 0.2 * w, x1 = 0.8 * w;
        const double top0 = right ? 0 : x0, top1 = right ? w : x1;
        const double bot0 = right ? x0 : 0, bot1 = right ? x1 : w;
        p.push_back(P::moveTo(top0, c - s));
        p.push_back(P::lineTo(top1, c - s));
        p.push_back(P::moveTo(top1 - d, c - s - d));
        p.push_back(P::lineTo(top1, c - s));
        p.push_back(P::moveTo(bot1, c + s));
        p.push_back(P::lineTo(bot0, c + s));
        p.push_back(P::moveTo(bot0 + d, c + s + d));
        p.push_back(P::lineTo(bot0, c + s));
    } else if (label == "\\overlinesegment" || label == "\\underlinesegment") {
        shaft(p, c);
    } else {
        // Any label not matched above ends here as a plain right arrow, so an unknown one still
        // gives a shape.
        shaft(p, c);
        rightHead(p, c);
    }
    return p;
}

} // namespace vandrel
