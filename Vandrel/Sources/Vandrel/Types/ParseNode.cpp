/*
 * Implements the parts of the parse tree that need no template parameter: names for the enums and
 * node kinds, symbol access, argument unwrapping and structural equality. The name tables are
 * indexed by enum value, so they depend on the declaration order in the header. Equality has to
 * recover the payload's type from the kind, which it does by walking the Payloads list.
 */
#include "Vandrel/Types/ParseNode.h"

#include <array>
#include <cstdio>
#include <cstdlib>

namespace vandrel {

std::string_view toString(StyleStr s) {
    // In enum order. styleStrFrom searches through this same table, so one edit here serves both
    // directions, but its loop bound must match the number of entries.
    static constexpr std::array<std::string_view, 4> names{"display", "text", "script", "scriptscript"};
    return names[static_cast<size_t>(s)];
}
std::string_view toString(AtomFamily f) {
    static constexpr std::array<std::string_view, 6> names{"bin", "close", "inner", "open", "punct", "rel"};
    return names[static_cast<size_t>(f)];
}
std::string_view toString(ProofLineStyle s) {
    static constexpr std::array<std::string_view, 3> names{"solid", "dashed", "none"};
    return names[static_cast<size_t>(s)];
}
std::string_view toString(AlignSpec::AlignType t) { return t == AlignSpec::AlignType::align ? "align" : "separator"; }

std::optional<StyleStr> styleStrFrom(std::string_view t) {
    for (int i = 0; i < 4; ++i)
        if (toString(static_cast<StyleStr>(i)) == t) return static_cast<StyleStr>(i);
    return std::nullopt;
}
std::optional<AtomFamily> atomFamilyFrom(std::string_view t) {
    for (int i = 0; i < 6; ++i)
        if (toString(static_cast<AtomFamily>(i)) == t) return static_cast<AtomFamily>(i);
    return std::nullopt;
}
std::optional<ProofLineStyle> proofLineStyleFrom(std::string_view t) {
    for (int i = 0; i < 3; ++i)
        if (toString(static_cast<ProofLineStyle>(i)) == t) return static_cast<ProofLineStyle>(i);
    return std::nullopt;
}
std::optional<AlignSpec::AlignType> alignTypeFrom(std::string_view t) {
    if (t == "align") return AlignSpec::AlignType::align;
    if (t == "separator") return AlignSpec::AlignType::separator;
    return std::nullopt;
}

namespace detail {

void wrongPayload(std::string_view wanted, std::string_view actual) {
    // The views carry explicit lengths because a string_view need not end in a null character.
    std::fprintf(stderr, "vandrel: a %.*s node read as %.*s\n", static_cast<int>(actual.size()), actual.data(),
                 static_cast<int>(wanted.size()), wanted.data());
    std::abort();
}

} // namespace detail

namespace {

// Finds the payload type at position kind and compares the two untyped pointers as that type. The
// comma fold runs left to right, so i counts the positions and the casts happen at the matching
// one alone: for kind 6 that is OrdGroup. Both pointers must be non-null and hold that type, which
// operator== checks beforehand.
template <class... Ts> bool payloadsEqual(ParseNode::Kind kind, const void* a, const void* b, PayloadList<Ts...>) {
    bool equal = false;
    size_t i = 0;
    ((i++ == static_cast<size_t>(kind) ? (equal = *static_cast<const Ts*>(a) == *static_cast<const Ts*>(b)) : false),
     ...);
    return equal;
}

} // namespace

// Relies on the six symbol kinds being declared first, with spacing as the last of them. A kind
// inserted before spacing would count as a symbol.
bool ParseNode::isSymbolNode() const { return data && static_cast<size_t>(kindValue) <= static_cast<size_t>(Kind::spacing); }

std::optional<std::string> ParseNode::symbolText() const {
    // Has to come before the switch, since as() aborts on a node without a payload.
    if (!data) return std::nullopt;
    switch (kindValue) {
    case Kind::atom: return as<nodes::Atom>().text;
    case Kind::mathOrd: return as<nodes::MathOrd>().text;
    case Kind::textOrd: return as<nodes::TextOrd>().text;
    case Kind::opToken: return as<nodes::OpToken>().text;
    case Kind::accentToken: return as<nodes::AccentToken>().text;
    case Kind::spacing: return as<nodes::Spacing>().text;
    default: return std::nullopt;
    }
}

std::string_view ParseNode::typeName() const {
    // One name per Kind, in the same order. The spellings do not follow the enumerators uniformly
    // (mathord, but accentUnder), so they cannot be derived from them.
    static constexpr std::array<std::string_view, 60> names{
        "atom", "mathord", "textord", "op-token", "accent-token", "spacing", "ordgroup", "supsub", "genfrac",
        "sqrt", "accent", "accentUnder", "op", "operatorname", "font", "text", "color", "color-token", "size",
        "styling", "sizing", "delimsizing", "leftright", "leftright-right", "middle", "overline", "underline",
        "rule", "kern", "phantom", "vphantom", "smash", "mclass", "array", "environment", "cr", "infix", "verb",
        "href", "url", "raw", "hbox", "horizBrace", "enclose", "lap", "mathchoice", "raisebox", "vcenter",
        "xArrow", "pmb", "tag", "html", "htmlmathml", "includegraphics", "cdlabel", "cdlabelparent", "cdArrow",
        "proofTree", "internal", "nonumber"};
    return names[static_cast<size_t>(kindValue)];
}

NodeList ParseNode::ordArgument(const ParseNode& node) {
    if (const auto* g = node.getIf<nodes::OrdGroup>()) return g->body;
    return {node};
}

ParseNode ParseNode::normalizeArgument(const ParseNode& node) {
    // Strips one level only: a group holding a group that holds x gives the inner group. Empty
    // groups and groups of several nodes come back unchanged. The unwrapped node keeps its own
    // mode and location.
    if (const auto* g = node.getIf<nodes::OrdGroup>(); g && g->body.size() == 1) return g->body[0];
    return node;
}

bool ParseNode::operator==(const ParseNode& o) const {
    if (mode != o.mode || kindValue != o.kindValue) return false;
    // Copies of a node share their payload, so this avoids walking the subtree. It also makes two
    // nodes without payload equal, which leaves the next line to handle exactly one null.
    if (data == o.data) return true;
    if (!data || !o.data) return false;
    return payloadsEqual(kindValue, data.get(), o.data.get(), Payloads{});
}

} // namespace vandrel
