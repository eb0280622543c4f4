#pragma once

#include "Vandrel/Layout/LayoutBox.h"
#include "Vandrel/Layout/LayoutOptions.h"
#include "Vandrel/Types/DisplayList.h"
#include "Vandrel/Types/ParseNode.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vandrel {

/// Per-node box provider of `layoutExpression`: node index in the list and node in, box out.
using BoxFor = std::function<LayoutBox(size_t, const ParseNode&)>;

// Core.
/// The whole formula; sets the stack floor from the calling thread when the options have none.
LayoutBox layout(const NodeList& nodes, LayoutOptions options);
LayoutBox layoutExpression(const NodeList& nodes, const LayoutOptions& options, bool isRealGroup = true,
                           const BoxFor* boxFor = nullptr);
LayoutBox layoutNodeDispatch(const ParseNode& node, const LayoutOptions& options);
/// Dispatch under the stack guard: a degraded box when the stack has reached the floor.
LayoutBox layoutGuarded(const ParseNode& node, const LayoutOptions& options);
std::vector<std::optional<MathClass>> applyBinCancellation(const std::vector<std::optional<MathClass>>& classes);

// Symbols, text, fonts and units.
LayoutBox layoutSymbol(std::string_view name, Mode mode, const LayoutOptions& options);
uint32_t symbolCodepoint(std::string_view name, Mode mode);
double missingGlyphWidthEm(uint32_t codepoint);
CharMetrics missingGlyphMetricsFallback(uint32_t codepoint, const LayoutOptions& options);
bool isArrowAccent(std::string_view name);
double measurementToEm(const Measurement& m, const LayoutOptions& options);
LayoutBox layoutSpacingCommand(std::string_view name, const LayoutOptions& options);
std::optional<FontId> fontForCommand(std::string_view name);
LayoutBox layoutFont(std::string_view name, const ParseNode& body, const LayoutOptions& options);
LayoutBox layoutWithFont(const ParseNode& node, FontId font, const LayoutOptions& options);
LayoutBox layoutText(const NodeList& nodes, const LayoutOptions& options);
LayoutBox layoutVerb(std::string_view text, bool star, const LayoutOptions& options);
LayoutBox layoutPmb(const NodeList& body, const LayoutOptions& options);
const ParseNode& getBaseElem(const ParseNode& node);
std::optional<MathClass> nodeMathClass(const ParseNode& node);
MathClass mclassStrToMathClass(std::string_view name);

// Scripts, fractions, radicals, operators.
LayoutBox layoutSupSub(const std::optional<ParseNode>& base, const std::optional<ParseNode>& sup,
                       const std::optional<ParseNode>& sub, const LayoutOptions& options,
                       std::optional<FontId> baseFont = std::nullopt);
LayoutBox layoutFraction(const ParseNode& numer, const ParseNode& denom, double barThickness, bool continued,
                         const LayoutOptions& options);
LayoutBox layoutRadical(const ParseNode& body, const std::optional<ParseNode>& index, const LayoutOptions& options);
bool shouldUseOpLimits(const ParseNode& base, const LayoutOptions& options);
LayoutBox layoutOpWithLimits(const ParseNode& base, const std::optional<ParseNode>& sup,
                             const std::optional<ParseNode>& sub, const LayoutOptions& options);
struct OpBase { LayoutBox base; double slant = 0; };
OpBase buildOpBase(const std::optional<std::string>& name, bool symbol, const std::optional<NodeList>& body,
                   const LayoutOptions& options);
LayoutBox layoutOperatorName(const NodeList& body, const LayoutOptions& options);
PathCommands ellipseOverlayPath(double w, double h, double d);
/// The metrics of a glyph box, or of an hbox's last glyph (recursively); a Unicode mathematical
/// letter is measured as the letter of its font it is drawn as.
std::optional<CharMetrics> trailingGlyphMetrics(const LayoutBox& box);
/// The italic correction and the accent skew of those metrics; 0 for other boxes.
double glyphItalic(const LayoutBox& box);
double glyphSkew(const LayoutBox& box);

// Delimiters.
std::string normalizeDelim(std::string_view name);
LayoutBox makeStretchyDelim(std::string_view name, double height, const LayoutOptions& options);
LayoutBox layoutDelimSizing(int size, std::string_view name, const LayoutOptions& options);
LayoutBox layoutLeftRight(const NodeList& body, std::string_view left, std::string_view right,
                          const LayoutOptions& options);
double leftRightDelimTotalHeight(const LayoutBox& inner, const LayoutOptions& options);
double genfracDelimTargetHeight(const LayoutOptions& options);

// Delimiters taller than the largest glyph: brackets, parentheses, floors and ceilings as one
// filled outline whose straight middle grows, braces and groups as Size4 pieces joined by bars.
enum class StackDelimKind : uint8_t { brace, bracket, paren, group, floor, ceil };
struct StackDelim { StackDelimKind kind; bool left; };
/// The stemmed part of the extension font's brace piece (U+23AA in Size4), em from its left edge.
inline constexpr double kBraceStemLeft = 0.384, kBraceStemRight = 0.504;
std::optional<StackDelim> classifyStackable(std::string_view name);
/// Angle brackets and slashes keep their largest glyph however tall the content.
bool isStackNeverDelim(std::string_view name);
/// The outline template of "lbrack", "rbrack", "lparen", "rparen", "lfloor", "rfloor", "lceil" or
/// "rceil" with a straight middle of `midTh` thousandths of an em; empty for other labels.
std::string tallDelimSvgPath(std::string_view label, long long midTh);
/// Brackets, parentheses, floors and ceilings, `total` em tall and centred on the axis.
std::optional<LayoutBox> makeTallSvgDelim(StackDelim d, double total, const LayoutOptions& options);
/// Braces and groups, `total` em tall and centred on the axis.
std::optional<LayoutBox> makeGlyphStackDelim(StackDelim d, double total, const LayoutOptions& options);
bool nodeContainsMiddle(const ParseNode& node, MathStyle style);
bool bodyContainsMiddle(const NodeList& nodes, MathStyle style);

// Accents, arrays, braces, arrows, enclosures, lines.
LayoutBox layoutAccent(std::string_view label, const ParseNode& base, bool stretchy, bool shifty, bool below,
                       const LayoutOptions& options);
LayoutBox layoutArray(const nodes::ArrayInfo& array, const LayoutOptions& options);
LayoutBox layoutSizing(int size, const NodeList& body, const LayoutOptions& options);
LayoutBox layoutHorizBrace(const ParseNode& base, bool isOver, std::string_view label, const LayoutOptions& options);
LayoutBox layoutXArrow(std::string_view label, const ParseNode& body, const std::optional<ParseNode>& below,
                       const LayoutOptions& options);
LayoutBox layoutEnclose(const nodes::Enclose& node, const LayoutOptions& options);
LayoutBox layoutOverline(const ParseNode& body, const LayoutOptions& options);
LayoutBox layoutUnderline(const ParseNode& body, const LayoutOptions& options);
LayoutBox layoutUnderlineLaidOut(const LayoutBox& body, const LayoutOptions& options, Color color);
LayoutBox layoutHref(const NodeList& text, const LayoutOptions& options);
LayoutBox layoutHtml(const std::map<std::string, std::string>& attributes, const NodeList& body,
                     const LayoutOptions& options);
struct HtmlStyle {
    std::optional<Color> color;
    std::optional<double> fontScale;
    bool bold = false, italic = false;
    std::optional<Color> backgroundColor;
    bool underline = false;
};
HtmlStyle parseHtmlStyle(std::string_view text);
std::optional<double> parseCssFontSize(std::string_view value);
bool isCssBold(std::string_view value);
/// Underline pieces (start, length) that leave gaps under descenders of the box's glyphs.
std::vector<std::pair<double, double>> linkUnderlineSegments(const LayoutBox& box);
LayoutBox layoutRaiseBox(double dy, const ParseNode& body, const LayoutOptions& options);
LayoutBox layoutTextcircled(const LayoutBox& box, const LayoutOptions& options);
LayoutBox makeShortmidBox(const LayoutOptions& options);
LayoutBox makeCorrespondsSymbol(const LayoutOptions& options);
LayoutBox makeMeasuredBySymbol(const LayoutOptions& options);
LayoutBox layoutImageofOrigof(bool imageof, const LayoutOptions& options);
LayoutBox layoutPhase(const ParseNode& body, const LayoutOptions& options);
LayoutBox layoutAngl(const ParseNode& body, const LayoutOptions& options);
LayoutBox layoutCD(const std::vector<NodeList>& rows, const LayoutOptions& options);
LayoutBox layoutCDArrow(const std::string& direction, const std::optional<ParseNode>& first,
                        const std::optional<ParseNode>& second, const LayoutOptions& options, double forcedSize,
                        double targetWidth);
LayoutBox layoutProofBranch(const ProofBranch& branch, const LayoutOptions& options);
// Stretchy shapes: filled outlines assembled from 400-em pieces and clipped to the width asked for.
struct VandrelImageData {
    std::vector<std::string> paths;  ///< piece names, left to right
    double minWidth = 0;             ///< em
    double vbHeight = 0;             ///< thousandths of an em
    std::string align;               ///< "xMaxYMin", "xMinYMin" or empty
};
struct StretchyPath { PathCommands commands; double heightEm = 0; };
/// The row of a label ("xrightarrow", "\\overbrace", ...; leading backslashes are ignored).
std::optional<VandrelImageData> vandrelImageData(std::string_view label);
/// The outline text of a piece, 400000 wide and as tall as its shape, in thousandths of an em.
std::optional<std::string> pathForName(std::string_view name);
/// The shape of a label stretched to a width: origin at its left end on its middle row, y from
/// -heightEm/2 to heightEm/2; absent for unknown labels and for shapes with a piece we lack.
/// Memoised (128 shapes).
std::optional<StretchyPath> vandrelStretchyPath(std::string_view label, double widthEm);
struct AccentPath { PathCommands commands; double width = 0, height = 0; bool fill = true; };
/// A wide accent drawn as a path for a base of width `baseWidthEm` (origin at the top-left of the
/// accent box, y down to its height): "\\widehat", "\\widecheck", "\\widetilde" and "\\utilde"
/// stretched to the base (their height chosen by the base's character count `groupLen`), the arrow
/// of "\\vec", and the arcs of "\\overgroup" and "\\undergroup"; absent for other labels.
std::optional<AccentPath> vandrelAccentPath(std::string_view label, double baseWidthEm, int groupLen);
/// A vertical arrow of a commutative diagram, `total` em long, centred on the axis when it can be;
/// the result's height field is the arrow's width.
std::optional<StretchyPath> vandrelCdVertArrowFromRightarrow(bool down, double total, double axisHeight);
/// The filled stretchy shape of a label centred on the box's baseline, half its height above and
/// half below; for shapes without an outline the stroked drawing, 0.15 em above and below.
LayoutBox stretchyShapeBox(std::string_view label, double width, const LayoutOptions& options, bool fillStroked = false);
PathCommands clipPathToRect(const PathCommands& commands, double xMin, double xMax, double yMin, double yMax);
std::vector<std::vector<std::pair<double, double>>> flattenPathToContours(const PathCommands& commands);
/// The stroked shape of a stretchy arrow or line of width w and height h (the shaft at y = -h/2),
/// for the shapes that have no outline.
PathCommands stretchyAccentPath(std::string_view label, double w, double h);
/// A stroked horizontal brace of width w; its tip lies h above (over) or below the ends.
PathCommands horizBracePath(double w, double h, bool over);
bool isSingleCharBody(const ParseNode& node);

// Conversion.
/// Flattens a box tree into a display list; never fails. Degraded parts set `truncated`.
DisplayList toDisplayList(const LayoutBox& box);

} // namespace vandrel
