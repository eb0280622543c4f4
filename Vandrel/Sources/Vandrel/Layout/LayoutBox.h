/*
 * Defines the box tree that layout produces: each box carries its own extents, a kind, a colour
 * and a pointer to a payload that may hold further boxes. LayoutBox::make wraps a payload and as
 * reads it back by type, with kind telling the reader which type to ask for. Copies of a box share
 * the payload, so copying a large subtree is cheap. The atom classes and their spacing lookup sit
 * beside the tree.
 */
#pragma once

#include "Vandrel/Font/FontId.h"
#include "Vandrel/Types/Color.h"
#include "Vandrel/Types/DisplayList.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

namespace vandrel {

// Declared early because payloads hold LayoutBox by value: the pointer in LayoutBox breaks that
// recursion, and a shared_ptr may name a type that is still incomplete.
struct BoxContentData;

/// What a box draws.
enum class BoxKind : uint8_t {
    hbox, vbox, glyph, rule, fraction, supSub, radical, opLimits, accent, leftRight, array, svgPath, framed,
    raiseBox, scaled, angl, overline, underline, proofTree, kern, empty, degraded
};

/// A laid-out box: origin at the left end of the baseline, lengths in em of its own style.
struct LayoutBox {
    // Member order matters: kern, degraded and make fill the struct by position as width, height,
    // depth, kind, data, color.
    double width = 0, height = 0, depth = 0;
    BoxKind kind = BoxKind::empty;
    /// The payload of `kind`; null for kern, empty and degraded. Shared and immutable.
    std::shared_ptr<const BoxContentData> data;
    Color color = Color::black();

    double totalHeight() const { return height + depth; }
    static LayoutBox empty() { return {}; }
    static LayoutBox kern(double width) { return LayoutBox{width, 0, 0, BoxKind::kern, nullptr, Color::black()}; }
    static LayoutBox degraded() { return LayoutBox{0, 0, 0, BoxKind::degraded, nullptr, Color::black()}; }
    static LayoutBox rule(double width, double height, double depth, double thickness, double raise, Color color);
    static LayoutBox glyph(FontId font, uint32_t charCode, double width, double height, double depth, Color color);

    // Recolours this box alone; child boxes in the shared payload keep their own colours.
    LayoutBox withColor(Color c) const { LayoutBox b = *this; b.color = c; return b; }
    // Overrides the reported extents without touching the payload, so height and depth may then
    // differ from what the content measured.
    LayoutBox withAdjustedDelim(double h, double d) const { LayoutBox b = *this; b.height = h; b.depth = d; return b; }

    // Needs a box with a payload: data is dereferenced unchecked, so kern, empty and degraded
    // boxes must be ruled out by kind first.
    template <class P> const P& as() const;
    // Nothing ties kind to P here; the caller must pass a matching pair, or a reader that trusts
    // kind will ask for the wrong type.
    template <class P> static LayoutBox make(BoxKind kind, P payload, double w, double h, double d, Color color);
};

// One entry of a vertical stack, either a box or a gap. When box is set, makeVBox ignores kern.
struct VBoxChild {
    std::optional<LayoutBox> box;  ///< absent for a kern
    double kern = 0;
    // Not counted by makeVBox, whose width is the widest box regardless of shifts.
    double shift = 0;
    static VBoxChild ofBox(LayoutBox b, double shift = 0) { return VBoxChild{std::move(b), 0, shift}; }
    static VBoxChild ofKern(double k) { return VBoxChild{std::nullopt, k, 0}; }
};

struct PlacedBox { LayoutBox box; double x = 0, baselineY = 0; };
struct ProofRule { double x = 0, y = 0, width = 0, thickness = 0; bool dashed = false; };

struct ArrayLayout {
    std::vector<std::vector<LayoutBox>> cells;
    std::vector<double> colWidths;
    std::vector<char> colAligns;
    std::vector<double> rowHeights, rowDepths;
    double colGap = 0, offset = 0, contentXOffset = 0;
    std::vector<std::optional<bool>> colSeparators;
    std::vector<std::vector<bool>> hlinesBeforeRow;
    double ruleThickness = 0.04, doubleRuleSep = 0.2, arrayInnerWidth = 0, tagGapEm = 0, tagColWidth = 0;
    std::vector<std::optional<LayoutBox>> rowTags;
    bool tagsLeft = false;
};

namespace content {
struct HBox { std::vector<LayoutBox> children; };
struct VBox { std::vector<VBoxChild> children; };
struct Glyph { FontId fontId; uint32_t charCode; };
struct Rule { double thickness, raise; };
struct Fraction { LayoutBox numer, denom; double numerShift, denomShift, barThickness, numerScale, denomScale; };
struct SupSub {
    LayoutBox base;
    std::optional<LayoutBox> sup, sub;
    double supShift, subShift, supScale, subScale;
    bool centerScripts;
    double italicCorrection, subHKern;
};
struct Radical { LayoutBox body; std::optional<LayoutBox> index; double indexOffset, indexScale, ruleThickness, innerHeight; };
struct OpLimits {
    LayoutBox base;
    std::optional<LayoutBox> sup, sub;
    double baseShift, supKern, subKern, slant, supScale, subScale;
};
struct Accent { LayoutBox base, accent; double clearance, skew; bool isBelow; double underGapEm; };
struct LeftRight { LayoutBox left, right, inner; };
struct Array { ArrayLayout layout; };
struct SvgPath { PathCommands commands; bool fill; };
struct Framed { LayoutBox body; double padding, borderThickness; bool hasBorder; std::optional<Color> bgColor; Color borderColor; };
struct RaiseBox { LayoutBox body; double shift; };
struct Scaled { LayoutBox body; double childScale; };
struct Angl { PathCommands pathCommands; LayoutBox body; };
struct Overline { LayoutBox body; double ruleThickness; };
struct Underline { LayoutBox body; double ruleThickness, offset; };
struct ProofTree { std::vector<PlacedBox> children; std::vector<ProofRule> rules; };
} // namespace content

// Has one alternative for each kind except kern, empty and degraded. Each type may appear just
// once, because std::get by type does not compile for a repeated one. It has to follow the payload
// structs, which must be complete to be stored by value.
struct BoxContentData {
    std::variant<content::HBox, content::VBox, content::Glyph, content::Rule, content::Fraction, content::SupSub,
                 content::Radical, content::OpLimits, content::Accent, content::LeftRight, content::Array,
                 content::SvgPath, content::Framed, content::RaiseBox, content::Scaled, content::Angl,
                 content::Overline, content::Underline, content::ProofTree>
        value;
};

// Throws std::bad_variant_access when the payload is of another type than P.
template <class P> const P& LayoutBox::as() const { return std::get<P>(data->value); }
template <class P> LayoutBox LayoutBox::make(BoxKind kind, P payload, double w, double h, double d, Color color) {
    // Created non-const and converted to a pointer to const when moved into the box, after which
    // no copy can alter it through data.
    auto data = std::make_shared<BoxContentData>(BoxContentData{std::move(payload)});
    return LayoutBox{w, h, d, kind, std::move(data), color};
}

LayoutBox makeHBox(std::vector<LayoutBox> children);
LayoutBox makeVBox(std::vector<VBoxChild> children);

/// Atom classes, in the order of the spacing tables.
enum class MathClass : uint8_t { ord, op, bin, rel, open, close, punct, inner };
inline constexpr MathClass kAllMathClasses[] = {MathClass::ord,  MathClass::op,    MathClass::bin,   MathClass::rel,
                                                MathClass::open, MathClass::close, MathClass::punct, MathClass::inner};
std::optional<MathClass> mathClassFromRaw(int raw);
/// Inter-atom space in mu (the tight table in script styles).
int atomSpacingMu(MathClass left, MathClass right, bool tight);

} // namespace vandrel
