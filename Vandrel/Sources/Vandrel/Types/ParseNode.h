/*
 * Defines the parse tree as value types: a small ParseNode holding a kind and a type-erased
 * payload, and one payload struct for each kind. Nodes are built with ParseNode::make, which
 * derives the kind from the payload type, and are read back with is, getIf or as, which check the
 * kind before casting. Payloads are immutable and shared, so copying a node is cheap and copies
 * subtrees by reference. The Kind enum, the Payloads list and the name table in typeName run in
 * parallel, and adding a kind means extending all three at the same position.
 */
#pragma once

#include "Vandrel/Lexer/Token.h"
#include "Vandrel/Types/Mode.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vandrel {

/// A TeX length: a number and a two-letter unit.
struct Measurement {
    double number = 0;
    std::string unit;
    // Compares number and unit as written, without converting, so 10 mm and 1 cm are different.
    bool operator==(const Measurement& o) const { return number == o.number && unit == o.unit; }
};

// The optional fields distinguish an absent value from a present zero or empty one, also in
// equality.
struct AlignSpec {
    enum class AlignType : uint8_t { align, separator };
    AlignType alignType = AlignType::align;
    std::optional<std::string> align;
    std::optional<double> pregap;
    std::optional<double> postgap;
    bool operator==(const AlignSpec&) const = default;
};

// The order of these three enums is the order of the name tables behind toString; the reverse
// lookups cast the table position back to the enum.
enum class StyleStr : uint8_t { display, text, script, scriptscript };
enum class AtomFamily : uint8_t { bin, close, inner, open, punct, rel };
enum class ProofLineStyle : uint8_t { solid, dashed, none };

std::string_view toString(StyleStr s);
std::string_view toString(AtomFamily f);
std::string_view toString(ProofLineStyle s);
std::string_view toString(AlignSpec::AlignType t);
std::optional<StyleStr> styleStrFrom(std::string_view text);
std::optional<AtomFamily> atomFamilyFrom(std::string_view text);
std::optional<ProofLineStyle> proofLineStyleFrom(std::string_view text);
std::optional<AlignSpec::AlignType> alignTypeFrom(std::string_view text);


/// One node of the parse tree: a kind with its payload (shared, immutable), the mode and the
/// source range when known.
struct ParseNode {
    // The numeric value is the position of the payload type in Payloads. The symbol kinds must
    // stay first and spacing must stay last among them, because isSymbolNode tests by range.
    enum class Kind : uint8_t {
        atom, mathOrd, textOrd, opToken, accentToken, spacing, ordGroup, supSub, genfrac, sqrt,
        accent, accentUnder, op, operatorName, font, text, color, colorToken, size, styling,
        sizing, delimSizing, leftRight, leftRightRight, middle, overline, underline, rule, kern,
        phantom, vphantom, smash, mclass, array, environment, cr, infix, verb, href, url, raw,
        hbox, horizBrace, enclose, lap, mathChoice, raiseBox, vcenter, xArrow, pmb, tag, html,
        htmlMathML, includeGraphics, cdLabel, cdLabelParent, cdArrow, proofTree, internalNode,
        noNumber
    };

    /// The payload, of the type that `kind` names (shared, immutable); null only in a
    /// default-constructed node.
    std::shared_ptr<const void> data;
    // A default-constructed node reports internalNode here, yet is<nodes::InternalNode>() is false
    // for it because it has no payload.
    Kind kindValue = Kind::internalNode;
    Mode mode = Mode::math;
    // Left out of equality, so the same formula parsed at another position gives equal nodes.
    std::optional<SourceLocation> loc;

    /// Builds a node of the kind given by the payload type.
    template <class P> static ParseNode make(P payload, Mode mode, std::optional<SourceLocation> loc = std::nullopt);

    // Gives the stored tag without looking at the payload, unlike is(), which also requires one.
    Kind kind() const;
    template <class P> bool is() const;
    // For callers that already know the kind: a mismatch prints a message and aborts the process.
    // The reference lives as long as some node shares the payload.
    template <class P> const P& as() const;
    // Null on a mismatch or a missing payload, which makes it the form to use when the kind is
    // still open.
    template <class P> const P* getIf() const;

    /// True for atom, mathOrd, textOrd, opToken, accentToken and spacing.
    bool isSymbolNode() const;
    /// The text of a symbol node, absent for other kinds.
    std::optional<std::string> symbolText() const;
    /// The kind's type name ("ordgroup", "op-token", ...).
    std::string_view typeName() const;

    /// The body of an ordGroup, or a one-element list holding the node.
    static std::vector<ParseNode> ordArgument(const ParseNode& node);
    /// The single node of a one-element ordGroup, or the node itself.
    static ParseNode normalizeArgument(const ParseNode& node);

    /// Structural equality: kind, payload and mode (source locations are not compared).
    bool operator==(const ParseNode& other) const;
};

using NodeList = std::vector<ParseNode>;

// A recursive tree held by value: the premises are full branches, and copying or comparing a
// branch covers everything above or below it. An absent label is different from a label with an
// empty list.
struct ProofBranch {
    NodeList conclusion;
    std::vector<ProofBranch> premises;
    std::optional<NodeList> leftLabel;
    std::optional<NodeList> rightLabel;
    ProofLineStyle lineStyle = ProofLineStyle::solid;
    bool rootAtTop = false;
    bool operator==(const ProofBranch&) const = default;
};

/// The equation tag of one array row.
struct ArrayTag {
    // Selects which of the two following fields counts. The factories leave the other one at its
    // default, so tags of the same meaning compare equal.
    bool isExplicit = false;
    bool autoNumber = false;  ///< for `auto`
    NodeList content;         ///< for `explicit`
    // makeAuto(false) equals a default-constructed tag: neither explicit nor numbered
    // automatically.
    static ArrayTag makeAuto(bool b) { return ArrayTag{false, b, {}}; }
    static ArrayTag makeExplicit(NodeList c) { return ArrayTag{true, false, std::move(c)}; }
    bool operator==(const ArrayTag&) const = default;
};

namespace nodes {

// These structs can hold ParseNode by value because ParseNode is complete at this point and refers
// to its payload through an untyped pointer, which breaks the cycle. The family has no default
// initializer, so a plain local Atom leaves it unset, while Atom{} gives bin.
struct Atom { AtomFamily family; std::string text; bool operator==(const Atom&) const = default; };
struct MathOrd { std::string text; bool operator==(const MathOrd&) const = default; };
struct TextOrd { std::string text; bool operator==(const TextOrd&) const = default; };
struct OpToken { std::string text; bool operator==(const OpToken&) const = default; };
struct AccentToken { std::string text; bool operator==(const AccentToken&) const = default; };
struct Spacing { std::string text; bool operator==(const Spacing&) const = default; };
// The optional flag has three states: unset, false and true are all different in equality.
struct OrdGroup { NodeList body; std::optional<bool> semisimple; bool operator==(const OrdGroup&) const = default; };
// Any of the three parts can be absent, and an absent part is not the same as a present empty
// group.
struct SupSub {
    std::optional<ParseNode> base, sup, sub;
    bool operator==(const SupSub&) const = default;
};
struct Genfrac {
    bool continued = false;
    // Both start without a payload until they are assigned; is() and getIf() fail on them, and
    // as() aborts.
    ParseNode numer, denom;
    bool hasBarLine = true;
    // An absent delimiter differs from one that is present but empty.
    std::optional<std::string> leftDelim, rightDelim;
    std::optional<Measurement> barSize;
    bool operator==(const Genfrac&) const = default;
};
struct Sqrt { ParseNode body; std::optional<ParseNode> index; bool operator==(const Sqrt&) const = default; };
struct Accent {
    std::string label;
    std::optional<bool> isStretchy, isShifty;
    ParseNode base;
    bool operator==(const Accent&) const = default;
};
struct AccentUnder {
    std::string label;
    std::optional<bool> isStretchy, isShifty;
    ParseNode base;
    bool operator==(const AccentUnder&) const = default;
};
struct Op {
    bool limits = false;
    std::optional<bool> alwaysHandleSupSub, suppressBaseShift;
    bool parentIsSupSub = false;
    bool symbol = false;
    // Both name and body are optional, and the type itself does not prevent setting both or
    // neither.
    std::optional<std::string> name;
    std::optional<NodeList> body;
    bool operator==(const Op&) const = default;
};
struct OperatorName {
    NodeList body;
    bool alwaysHandleSupSub = false, limits = false, parentIsSupSub = false;
    bool operator==(const OperatorName&) const = default;
};
struct Font { std::string font; ParseNode body; bool operator==(const Font&) const = default; };
struct Text { NodeList body; std::optional<std::string> font; bool operator==(const Text&) const = default; };
struct Color { std::string color; NodeList body; bool operator==(const Color&) const = default; };
struct ColorToken { std::string color; bool operator==(const ColorToken&) const = default; };
struct Size { Measurement value; bool isBlank = false; bool operator==(const Size&) const = default; };
struct Styling { StyleStr style; NodeList body; bool operator==(const Styling&) const = default; };
struct Sizing { uint8_t size; NodeList body; bool operator==(const Sizing&) const = default; };
struct DelimSizing { uint8_t size; std::string mclass, delim; bool operator==(const DelimSizing&) const = default; };
struct LeftRight {
    NodeList body;
    std::string left, right;
    std::optional<std::string> rightColor;
    bool operator==(const LeftRight&) const = default;
};
// The payload of a kind of its own, separate from LeftRight, which stores its delimiters as plain
// strings.
struct LeftRightRight { std::string delim; std::optional<std::string> color; bool operator==(const LeftRightRight&) const = default; };
struct Middle { std::string delim; bool operator==(const Middle&) const = default; };
struct Overline { ParseNode body; bool operator==(const Overline&) const = default; };
struct Underline { ParseNode body; bool operator==(const Underline&) const = default; };
struct Rule {
    std::optional<Measurement> shift;
    Measurement width, height;
    bool operator==(const Rule&) const = default;
};
struct Kern { Measurement dimension; bool operator==(const Kern&) const = default; };
struct Phantom { NodeList body; bool operator==(const Phantom&) const = default; };
struct VPhantom { ParseNode body; bool operator==(const VPhantom&) const = default; };
struct Smash { ParseNode body; bool smashHeight = true, smashDepth = true; bool operator==(const Smash&) const = default; };
struct MClass { std::string mclass; NodeList body; bool isCharacterBox = false; bool operator==(const MClass&) const = default; };
// The payload of Kind::array; its name differs from the kind, but its place in Payloads is what
// links them.
struct ArrayInfo {
    // Rows of cells, each cell being a node. The sibling vectors for gaps, lines and tags have
    // their own lengths, and nothing in this type keeps them in step with the rows.
    std::vector<NodeList> body;
    std::vector<std::optional<Measurement>> rowGaps;
    std::vector<std::vector<bool>> hLinesBeforeRow;
    // Absent means no column list was given, which equality treats as different from an empty
    // list.
    std::optional<std::vector<AlignSpec>> cols;
    std::optional<std::string> colSeparationType;
    std::optional<bool> hskipBeforeAndAfter;
    std::optional<bool> addJot;
    double arraystretch = 1;
    std::optional<std::vector<ArrayTag>> tags;
    std::optional<bool> leqno;
    std::optional<bool> isCD;
    bool operator==(const ArrayInfo&) const = default;
};
struct Environment { std::string name; ParseNode nameGroup; bool operator==(const Environment&) const = default; };
struct Cr { bool newLine = true; std::optional<Measurement> size; bool operator==(const Cr&) const = default; };
struct Infix { std::string replaceWith; std::optional<Measurement> size; bool operator==(const Infix&) const = default; };
struct Verb { std::string body; bool star = false; bool operator==(const Verb&) const = default; };
struct Href { std::string href; NodeList body; bool operator==(const Href&) const = default; };
struct Url { std::string url; bool operator==(const Url&) const = default; };
struct Raw { std::string string; bool operator==(const Raw&) const = default; };
struct HBox { NodeList body; bool operator==(const HBox&) const = default; };
struct HorizBrace { std::string label; bool isOver = false; ParseNode base; bool operator==(const HorizBrace&) const = default; };
struct Enclose {
    std::string label;
    std::optional<std::string> backgroundColor, borderColor;
    ParseNode body;
    bool operator==(const Enclose&) const = default;
};
struct Lap { std::string alignment; ParseNode body; bool operator==(const Lap&) const = default; };
// Holds all four alternatives side by side, so the choice can be made after parsing, when the
// style is known.
struct MathChoice { NodeList display, text, script, scriptscript; bool operator==(const MathChoice&) const = default; };
struct RaiseBox { Measurement dy; ParseNode body; bool operator==(const RaiseBox&) const = default; };
struct VCenter { ParseNode body; bool operator==(const VCenter&) const = default; };
struct XArrow { std::string label; ParseNode body; std::optional<ParseNode> below; bool operator==(const XArrow&) const = default; };
struct Pmb { std::string mclass; NodeList body; bool operator==(const Pmb&) const = default; };
struct Tag { NodeList body; NodeList tag; bool operator==(const Tag&) const = default; };
// The map is sorted by key, so the order in which attributes were added affects neither iteration
// nor equality.
struct Html { std::map<std::string, std::string> attributes; NodeList body; bool operator==(const Html&) const = default; };
struct HtmlMathML { NodeList html, mathml; bool operator==(const HtmlMathML&) const = default; };
struct IncludeGraphics {
    std::string alt;
    Measurement width, height, totalheight;
    std::string src;
    bool operator==(const IncludeGraphics&) const = default;
};
struct CdLabel { std::string side; ParseNode label; bool operator==(const CdLabel&) const = default; };
struct CdLabelParent { ParseNode fragment; bool operator==(const CdLabelParent&) const = default; };
struct CdArrow {
    std::string direction;
    std::optional<ParseNode> labelAbove, labelBelow;
    bool operator==(const CdArrow&) const = default;
};
struct ProofTree { ProofBranch tree; bool operator==(const ProofTree&) const = default; };
// No fields, so two such payloads are always equal and their nodes differ by mode alone.
struct InternalNode { bool operator==(const InternalNode&) const = default; };
struct NoNumber { bool operator==(const NoNumber&) const = default; };

} // namespace nodes

/// The payload types in the order of `ParseNode::Kind`.
template <class... Ts> struct PayloadList {};
using Payloads = PayloadList<nodes::Atom, nodes::MathOrd, nodes::TextOrd, nodes::OpToken, nodes::AccentToken, nodes::Spacing,
                   nodes::OrdGroup, nodes::SupSub, nodes::Genfrac, nodes::Sqrt, nodes::Accent, nodes::AccentUnder,
                   nodes::Op, nodes::OperatorName, nodes::Font, nodes::Text, nodes::Color, nodes::ColorToken,
                   nodes::Size, nodes::Styling, nodes::Sizing, nodes::DelimSizing, nodes::LeftRight,
                   nodes::LeftRightRight, nodes::Middle, nodes::Overline, nodes::Underline, nodes::Rule,
                   nodes::Kern, nodes::Phantom, nodes::VPhantom, nodes::Smash, nodes::MClass, nodes::ArrayInfo,
                   nodes::Environment, nodes::Cr, nodes::Infix, nodes::Verb, nodes::Href, nodes::Url, nodes::Raw,
                   nodes::HBox, nodes::HorizBrace, nodes::Enclose, nodes::Lap, nodes::MathChoice,
                   nodes::RaiseBox, nodes::VCenter, nodes::XArrow, nodes::Pmb, nodes::Tag, nodes::Html,
                   nodes::HtmlMathML, nodes::IncludeGraphics, nodes::CdLabel, nodes::CdLabelParent,
                   nodes::CdArrow, nodes::ProofTree, nodes::InternalNode, nodes::NoNumber>;

namespace detail {
// Finds P's position at compile time. OrdGroup is at index 6, the value of Kind::ordGroup. A type
// not in the list gives the list's size, which make() turns into a compile error.
template <class P, class... Ts> constexpr size_t payloadIndex(PayloadList<Ts...>) {
    constexpr bool matches[] = {std::is_same_v<P, Ts>...};
    for (size_t i = 0; i < sizeof...(Ts); ++i)
        if (matches[i]) return i;
    return sizeof...(Ts);
}
// Marked noreturn because as() continues straight to its cast after the check.
[[noreturn]] void wrongPayload(std::string_view wanted, std::string_view actual);
} // namespace detail

/// The kind of a payload type.
template <class P> inline constexpr ParseNode::Kind kindOf = static_cast<ParseNode::Kind>(detail::payloadIndex<P>(Payloads{}));

template <class P> ParseNode ParseNode::make(P payload, Mode mode, std::optional<SourceLocation> loc) {
    // The bound is the number of entries in Payloads and has to grow with the list; otherwise a
    // newly appended type would be refused.
    static_assert(detail::payloadIndex<P>(Payloads{}) < 60, "not a payload type");
    ParseNode n;
    // The shared_ptr remembers how to destroy a P even after it is converted to a pointer to const
    // void, so the payload is released correctly without the kind being consulted.
    n.data = std::make_shared<const P>(std::move(payload));
    n.kindValue = kindOf<P>;
    n.mode = mode;
    n.loc = loc;
    return n;
}

inline ParseNode::Kind ParseNode::kind() const { return kindValue; }
// The payload test comes first so that a default-constructed node matches no type, and the casts
// in as() and getIf() never see a null pointer.
template <class P> bool ParseNode::is() const { return data && kindValue == kindOf<P>; }
template <class P> const P& ParseNode::as() const {
    // A temporary default node is built just to obtain the wanted type's name, so a payload type
    // must be constructible from empty braces. The name view outlives that temporary because it
    // points to a string literal.
    if (!is<P>()) detail::wrongPayload(ParseNode::make(P{}, Mode::math).typeName(), data ? typeName() : "none");
    return *static_cast<const P*>(data.get());
}
template <class P> const P* ParseNode::getIf() const { return is<P>() ? static_cast<const P*>(data.get()) : nullptr; }

} // namespace vandrel

/// Hashes the number (zero and negative zero alike) and then the unit, so that equal
/// measurements hash alike.
template <> struct std::hash<vandrel::Measurement> {
    size_t operator()(const vandrel::Measurement& m) const noexcept {
        // 0.0 and -0.0 compare equal but may hash differently as raw doubles, so both are mapped
        // to 0.0 first.
        const size_t h = std::hash<double>{}(m.number == 0.0 ? 0.0 : m.number);
        return h * 1000003u ^ std::hash<std::string>{}(m.unit);
    }
};
