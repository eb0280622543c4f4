/*
 * Builds delimiters of a requested height, in em, by one of two routes. Brackets, parentheses,
 * floors and ceilings are outlines whose straight run is lengthened as text, parsed, scaled and
 * shifted onto the baseline. Braces and groups are Size4 glyphs stacked with filled bars between
 * them. The table of pieces decides the route, so each builder returns nothing for the other's
 * kinds, and both centre their result on the math axis. Delimiter names are mapped to a kind and
 * side separately.
 */
#include "Vandrel/Layout/Layout.h"
#include "Vandrel/Layout/SvgPathParser.h"

#include <cmath>

namespace vandrel {
namespace {

constexpr double kLap = 0.008;  // em by which a joining rectangle overlaps its neighbouring pieces

// For outlines the code points are never drawn: they only tell how much of the height the two ends
// take up. A glyph stack draws them, and leaves width unused.
struct Pieces {
    uint32_t top, middle, bottom;  // 0 = none
    const char* label;             // outline template, or null for a glyph stack
    double width;                  // outline width, em
};

Pieces piecesOf(StackDelim d) {
    const bool l = d.left;
    switch (d.kind) {
    case StackDelimKind::bracket: return l ? Pieces{0x23A1, 0, 0x23A3, "lbrack", 0.667} : Pieces{0x23A4, 0, 0x23A6, "rbrack", 0.667};
    case StackDelimKind::paren: return l ? Pieces{0x239B, 0, 0x239D, "lparen", 0.875} : Pieces{0x239E, 0, 0x23A0, "rparen", 0.875};
    case StackDelimKind::floor: return l ? Pieces{0x23A2, 0, 0x23A3, "lfloor", 0.667} : Pieces{0x23A5, 0, 0x23A6, "rfloor", 0.667};
    case StackDelimKind::ceil: return l ? Pieces{0x23A1, 0, 0x23A2, "lceil", 0.667} : Pieces{0x23A4, 0, 0x23A5, "rceil", 0.667};
    case StackDelimKind::brace: return l ? Pieces{0x23A7, 0x23A8, 0x23A9, nullptr, 0} : Pieces{0x23AB, 0x23AC, 0x23AD, nullptr, 0};
    case StackDelimKind::group: return l ? Pieces{0x23A7, 0, 0x23A9, nullptr, 0} : Pieces{0x23AB, 0, 0x23AD, nullptr, 0};
    }
    return {};
}

// Height and depth both count, since a stacked piece takes up its full extent. A code point
// without metrics adds 0, which is what an absent middle piece relies on.
double pieceTotal(uint32_t cp) {
    auto m = metrics(FontId::size4Regular, cp);
    return m ? m->height + m->depth : 0;
}

// A Size4 piece; the caller has checked that the table has it.
LayoutBox size4Glyph(uint32_t cp, const LayoutOptions& options) {
    CharMetrics m = metrics(FontId::size4Regular, cp).value_or(CharMetrics{});
    return LayoutBox::glyph(FontId::size4Regular, cp, m.width, m.height, m.depth, options.color);
}

// The straight run between the pieces of a brace or group: a filled bar as wide as the stem of
// the extension piece, standing on the baseline.
LayoutBox braceRepeat(double h, double width, const LayoutOptions& options) {
    // Path y grows downwards, so -h is the top edge and 0 the baseline. The box takes the width
    // passed in, not that of the narrower bar it holds.
    PathCommands path{PathCommand::moveTo(kBraceStemLeft, -h), PathCommand::lineTo(kBraceStemRight, -h),
                      PathCommand::lineTo(kBraceStemRight, 0), PathCommand::lineTo(kBraceStemLeft, 0),
                      PathCommand::close()};
    return LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(path), true}, width, h, 0, options.color);
}

LayoutBox axisCentred(LayoutBox box, const LayoutOptions& options) {
    double axis = options.metrics().axisHeight * sizeMultiplier(options.style);
    // Both values are read here because the box is moved away in the next statement. With height
    // 3, depth 0 and axis 0.25, half is 1.5, the shift is -1.25, and the result has height 1.75
    // and depth 1.25.
    double half = (box.height + box.depth) / 2, w = box.width;
    return LayoutBox::make(BoxKind::raiseBox, content::RaiseBox{std::move(box), axis - half}, w, half + axis,
                           std::max(half - axis, 0.0), options.color);
}

} // namespace

// The side follows from the symbol itself, not from where it stands in the formula: "]" is a right
// bracket even when it opens a pair. Names must match exactly, and the spellings with a backslash
// include it.
std::optional<StackDelim> classifyStackable(std::string_view n) {
    using K = StackDelimKind;
    if (n == "\\{" || n == "{" || n == "\\lbrace") return StackDelim{K::brace, true};
    if (n == "\\}" || n == "}" || n == "\\rbrace") return StackDelim{K::brace, false};
    if (n == "[" || n == "\\lbrack") return StackDelim{K::bracket, true};
    if (n == "]" || n == "\\rbrack") return StackDelim{K::bracket, false};
    if (n == "(" || n == "\\lparen") return StackDelim{K::paren, true};
    if (n == ")" || n == "\\rparen") return StackDelim{K::paren, false};
    if (n == "\\lfloor" || n == "\u230A") return StackDelim{K::floor, true};
    if (n == "\\rfloor" || n == "\u230B") return StackDelim{K::floor, false};
    if (n == "\\lceil" || n == "\u2308") return StackDelim{K::ceil, true};
    if (n == "\\rceil" || n == "\u2309") return StackDelim{K::ceil, false};
    if (n == "\\lgroup" || n == "\u27EE") return StackDelim{K::group, true};
    if (n == "\\rgroup" || n == "\u27EF") return StackDelim{K::group, false};
    return std::nullopt;
}

// Shares no name with classifyStackable, but the two lists do not cover everything: "|" is in
// neither, so false here does not mean that a delimiter can be stacked. A name added to one list
// should stay out of the other.
bool isStackNeverDelim(std::string_view n) {
    return n == "<" || n == ">" || n == "\\langle" || n == "\\rangle" || n == "/" || n == "\\backslash" || n == "\\lt" ||
           n == "\\gt" || n == "\u27E8" || n == "\u27E9";
}

// m is the length of the inserted straight run in thousandths of an em, and an unknown label gives
// an empty string. It must not be negative: in the parentheses a number follows a written minus,
// so m = -100 would produce "--8", which the tokenizer reads as -8.
std::string tallDelimSvgPath(std::string_view label, long long m) {
    auto text = [](const char* a, long long n1, const char* b, long long n2, const char* c) {
        return std::string(a) + std::to_string(n1) + b + std::to_string(n2) + c;
    };
    // The lowercase v steps are relative, so whatever follows the inserted run moves down with it:
    // 1759 + m + 1759 puts the lower end at 4518 for m = 1000. Both subpaths need the same m, or
    // the stem would part from the outline.
    if (label == "lbrack")
        return text("M403 1759 V84 H666 V0 H319 V1759 v", m, " v1759 h347 v-84 H403z M403 1759 V0 H319 V1759 v", m,
                    " v1759 h84z");
    if (label == "rbrack")
        return text("M347 1759 V0 H0 V84 H263 V1759 v", m, " v1759 H0 v84 H347z M347 1759 V0 H263 V1759 v", m, " v1759 h84z");
    if (label == "lfloor")
        return text("M319 602 V0 H403 V602 v", m, " v1715 h263 v84 H319z M319 602 V0 H403 V602 v", m, " v1715 H319z");
    if (label == "rfloor")
        return text("M319 602 V0 H403 V602 v", m, " v1799 H0 v-84 H319z M319 602 V0 H403 V602 v", m, " v1715 H319z");
    if (label == "lceil")
        return text("M403 1759 V84 H666 V0 H319 V1759 v", m, " v602 h84z M403 1759 V0 H319 V1759 v", m, " v602 h84z");
    if (label == "rceil")
        return text("M347 1759 V0 H0 V84 H263 V1759 v", m, " v602 h84z M347 1759 V0 h-84 V1759 v", m, " v602 h84z");
    // One side runs down and the other back up, with different constants because the curves beside
    // them differ in extent. Both must grow by the same m: 1000 gives 1084 down and 1092 up.
    if (label == "lparen")
        return text("M863,9c0,-2,-2,-5,-6,-9c0,0,-17,0,-17,0c-12.7,0,-19.3,0.3,-20,1c-5.3,5.3,-10.3,11,-15,17c-242.7,294.7,"
                    "-395.3,682,-458,1162c-21.3,163.3,-33.3,349,-36,557 l0,",
                    m + 84,
                    "c0.2,6,0,26,0,60c2,159.3,10,310.7,24,454c53.3,528,210,949.7,470,1265c4.7,6,9.7,11.7,15,17c0.7,0.7,7,1,19,1"
                    "c0,0,18,0,18,0c4,-4,6,-7,6,-9c0,-2.7,-3.3,-8.7,-10,-18c-135.3,-192.7,-235.5,-414.3,-300.5,-665c-65,-250.7,"
                    "-102.5,-544.7,-112.5,-882c-2,-104,-3,-167,-3,-189 l0,-",
                    m + 92,
                    "c0,-162.7,5.7,-314,17,-454c20.7,-272,63.7,-513,129,-723c65.3,-210,155.3,-396.3,270,-559c6.7,-9.3,10,-15.3,"
                    "10,-18z");
    if (label == "rparen")
        return text("M76,0c-16.7,0,-25,3,-25,9c0,2,2,6.3,6,13c21.3,28.7,42.3,60.3,63,95c96.7,156.7,172.8,332.5,228.5,527.5"
                    "c55.7,195,92.8,416.5,111.5,664.5c11.3,139.3,17,290.7,17,454c0,28,1.7,43,3.3,45l0,",
                    m + 9,
                    "c-3,4,-3.3,16.7,-3.3,38c0,162,-5.7,313.7,-17,455c-18.7,248,-55.8,469.3,-111.5,664c-55.7,194.7,-131.8,370.3,"
                    "-228.5,527c-20.7,34.7,-41.7,66.3,-63,95c-2,3.3,-4,7,-6,11c0,7.3,5.7,11,17,11c0,0,11,0,11,0c9.3,0,14.3,-0.3,"
                    "15,-1c5.3,-5.3,10.3,-11,15,-17c242.7,-294.7,395.3,-681.7,458,-1161c21.3,-164.7,33.3,-350.7,36,-558 l0,-",
                    m + 144,
                    "c-2,-159.3,-10,-310.7,-24,-454c-53.3,-528,-210,-949.7,-470,-1265c-4.7,-6,-9.7,-11.7,-15,-17c-0.7,-0.7,-6.7,"
                    "-1,-18,-1z");
    return {};
}

std::optional<LayoutBox> makeTallSvgDelim(StackDelim d, double total, const LayoutOptions& options) {
    Pieces p = piecesOf(d);
    if (!p.label) return std::nullopt;
    // The straight run is what the two end pieces leave over: a total of 5 with ends of 1.8 each
    // gives 1400. When the ends alone exceed the total, the run stops at 0 and the outline gets no
    // shorter.
    double mid = std::max(total - pieceTotal(p.top) - pieceTotal(p.bottom), 0.0) * 1000;
    // Rounding gives the template whole numbers, and lets heights that round alike share one memo
    // entry.
    PathCommands path = parseSvgPath(tallDelimSvgPath(p.label, std::llround(mid)));
    if (path.empty()) return std::nullopt;
    // Scaling has to come before the shift, because the template is in thousandths while total is
    // in em. The shift then moves the top from y = 0 to -total, matching a box with no depth.
    path = scaled(path, 0.001);
    path = shiftedY(path, -total);
    LayoutBox box = LayoutBox::make(BoxKind::svgPath, content::SvgPath{std::move(path), true}, p.width, total, 0,
                                    options.color);
    return axisCentred(std::move(box), options);
}

std::optional<LayoutBox> makeGlyphStackDelim(StackDelim d, double total, const LayoutOptions& options) {
    Pieces p = piecesOf(d);
    if (p.label) return std::nullopt;
    // Pieces missing from the tables (which never happens with the built-in ones) leave the caller
    // its tallest glyph.
    for (uint32_t cp : {p.top, p.middle, p.bottom, 0x23AAu})
        if (cp && !metrics(FontId::size4Regular, cp)) return std::nullopt;
    const double barWidth = metrics(FontId::size4Regular, 0x23AA)->width;
    double fixed = pieceTotal(p.top) + pieceTotal(p.middle) + pieceTotal(p.bottom);
    std::vector<VBoxChild> children;
    children.push_back(VBoxChild::ofBox(size4Glyph(p.top, options)));
    // Each bar is 2 * kLap longer than its gap, and the two negative kerns take that length back,
    // so the overlap hides the seams without changing the total height.
    auto join = [&](double inner) {
        children.push_back(VBoxChild::ofKern(-kLap));
        children.push_back(VBoxChild::ofBox(braceRepeat(inner, barWidth, options)));
        children.push_back(VBoxChild::ofKern(-kLap));
    };
    if (p.middle) {
        // The middle piece splits the free height into two equal gaps. With total 5 and fixed 3
        // each gap is 1 and each bar 1.016. If the pieces already exceed the total, the gaps are 0
        // and the stack stays as tall as its pieces.
        double inner = std::max((total - fixed) / 2, 0.0) + 2 * kLap;
        join(inner);
        children.push_back(VBoxChild::ofBox(size4Glyph(p.middle, options)));
        join(inner);
    } else {
        // Without a middle piece one bar fills the whole gap: total 5 and fixed 2 give 3.016.
        join(std::max(total - fixed, 0.0) + 2 * kLap);
    }
    children.push_back(VBoxChild::ofBox(size4Glyph(p.bottom, options)));
    return axisCentred(makeVBox(std::move(children)), options);
}

} // namespace vandrel
