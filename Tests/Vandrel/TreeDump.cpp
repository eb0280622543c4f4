/*
 * Turns a parse tree into one line of text, so that tests can compare trees as strings. The
 * overloads of dump call each other: a list dumps its nodes, and a node writes its type name, then
 * its payload, then its children through the same functions. parseDump and parseError sit on top,
 * run the parser and turn a ParseError into text.
 */
#include "TreeDump.h"

#include <functional>
#include <sstream>

namespace vandrel::testing {

namespace {

// A dash marks an absent value throughout the dump, so a missing child differs from an empty list,
// which prints as "[]".
std::string opt(const std::optional<ParseNode>& n) { return n ? dump(*n) : "-"; }
// A string that is present but empty prints as nothing, unlike an absent one.
std::string optText(const std::optional<std::string>& s) { return s ? *s : "-"; }
// Three states stay apart: "-" for unset, "1" for true and "0" for false.
std::string optBool(const std::optional<bool>& b) { return b ? (*b ? "1" : "0") : "-"; }

} // namespace

// The stream's default number format drops trailing zeros, so 1.5 with the unit em gives "1.5em";
// std::to_string would give "1.500000em".
std::string dumpMeasurement(const Measurement& m) {
    std::ostringstream os;
    os << m.number << m.unit;
    return os.str();
}

std::string dump(const NodeList& list) {
    std::string s = "[";
    for (size_t i = 0; i < list.size(); ++i) {
        if (i) s += ' ';
        s += dump(list[i]);
    }
    return s + "]";
}

// Each branch returns, so the first match decides the format. Parentheses enclose payloads without
// child nodes, while lists bring their own square brackets. A new node type needs its own branch
// here for its contents to show up.
std::string dump(const ParseNode& n) {
    using namespace nodes;
    std::string s(n.typeName());
    // Added before the branches, so the marker follows the type name whichever symbol format is
    // used.
    if (n.mode == Mode::text && n.isSymbolNode()) s += "~";  // text-mode symbol marker
    // Tested ahead of symbolText, so that an atom prints its family as well as its text.
    if (const auto* a = n.getIf<Atom>()) return s + ":" + std::string(toString(a->family)) + "(" + a->text + ")";
    if (auto t = n.symbolText()) return s + "(" + *t + ")";
    if (const auto* g = n.getIf<OrdGroup>()) return s + (g->semisimple ? "!" : "") + dump(g->body);
    // All three slots are printed, so a base with a superscript alone still ends in " _-".
    if (const auto* g = n.getIf<SupSub>()) return s + "{" + opt(g->base) + " ^" + opt(g->sup) + " _" + opt(g->sub) + "}";
    // Only departures from a plain fraction are added after the two parts, which keeps the common
    // case short.
    if (const auto* g = n.getIf<Genfrac>()) {
        std::string r = s + "{" + dump(g->numer) + " / " + dump(g->denom);
        if (!g->hasBarLine) r += " nobar";
        if (g->continued) r += " cont";
        // One delimiter is enough to print both: a left "(" without a right one gives " (-".
        if (g->leftDelim || g->rightDelim) r.append(1, ' ').append(optText(g->leftDelim)).append(optText(g->rightDelim));
        if (g->barSize) r += " bar=" + dumpMeasurement(*g->barSize);
        return r + "}";
    }
    if (const auto* g = n.getIf<Sqrt>()) return s + "{" + dump(g->body) + (g->index ? " idx=" + dump(*g->index) : "") + "}";
    // The two characters after "s" are stretchy, then shifty: "s1-" means stretchy is true and
    // shifty is unset.
    if (const auto* g = n.getIf<Accent>())
        return s + "{" + g->label + " s" + optBool(g->isStretchy) + optBool(g->isShifty) + " " + dump(g->base) + "}";
    if (const auto* g = n.getIf<AccentUnder>())
        return s + "{" + g->label + " s" + optBool(g->isStretchy) + optBool(g->isShifty) + " " + dump(g->base) + "}";
    // limits and symbol are printed in both states, but always, suppress and the body appear only
    // when set.
    if (const auto* g = n.getIf<Op>()) {
        std::string r = s + "{" + optText(g->name) + " lim" + (g->limits ? "1" : "0") + " sym" + (g->symbol ? "1" : "0");
        if (g->alwaysHandleSupSub) r += " always" + optBool(g->alwaysHandleSupSub);
        if (g->suppressBaseShift) r += " suppress" + optBool(g->suppressBaseShift);
        if (g->body) r.append(1, ' ').append(dump(*g->body));
        return r + "}";
    }
    if (const auto* g = n.getIf<OperatorName>())
        return s + "{" + dump(g->body) + " always" + (g->alwaysHandleSupSub ? "1" : "0") + " lim" +
               (g->limits ? "1" : "0") + "}";
    if (const auto* g = n.getIf<Font>()) return s + "{" + g->font + " " + dump(g->body) + "}";
    if (const auto* g = n.getIf<Text>()) return s + "{" + optText(g->font) + " " + dump(g->body) + "}";
    if (const auto* g = n.getIf<Color>()) return s + "{" + g->color + " " + dump(g->body) + "}";
    if (const auto* g = n.getIf<ColorToken>()) return s + "(" + g->color + ")";
    if (const auto* g = n.getIf<Size>()) return s + "(" + dumpMeasurement(g->value) + (g->isBlank ? " blank" : "") + ")";
    if (const auto* g = n.getIf<Styling>()) return s + "{" + std::string(toString(g->style)) + " " + dump(g->body) + "}";
    if (const auto* g = n.getIf<Sizing>()) return s + "{" + std::to_string(g->size) + " " + dump(g->body) + "}";
    if (const auto* g = n.getIf<DelimSizing>())
        return s + "{" + std::to_string(g->size) + " " + g->mclass + " " + g->delim + "}";
    if (const auto* g = n.getIf<LeftRight>()) return s + "{" + g->left + " " + dump(g->body) + " " + g->right + "}";
    if (const auto* g = n.getIf<LeftRightRight>()) return s + "(" + g->delim + ")";
    if (const auto* g = n.getIf<Middle>()) return s + "(" + g->delim + ")";
    if (const auto* g = n.getIf<Overline>()) return s + "{" + dump(g->body) + "}";
    if (const auto* g = n.getIf<Underline>()) return s + "{" + dump(g->body) + "}";
    // The order is shift, width, height; the shift keeps its place as a dash when absent.
    if (const auto* g = n.getIf<Rule>())
        return s + "{" + (g->shift ? dumpMeasurement(*g->shift) : "-") + " " + dumpMeasurement(g->width) + " " +
               dumpMeasurement(g->height) + "}";
    if (const auto* g = n.getIf<Kern>()) return s + "(" + dumpMeasurement(g->dimension) + ")";
    if (const auto* g = n.getIf<Phantom>()) return s + dump(g->body);
    if (const auto* g = n.getIf<VPhantom>()) return s + "{" + dump(g->body) + "}";
    // "hd" means that height and depth are both smashed; with neither flag just the space before
    // the body remains.
    if (const auto* g = n.getIf<Smash>())
        return s + "{" + (g->smashHeight ? "h" : "") + (g->smashDepth ? "d" : "") + " " + dump(g->body) + "}";
    if (const auto* g = n.getIf<MClass>())
        return s + "{" + g->mclass + (g->isCharacterBox ? " box " : " ") + dump(g->body) + "}";
    if (const auto* g = n.getIf<ArrayInfo>()) {
        std::string r = s + "{";
        for (size_t i = 0; i < g->body.size(); ++i) {
            if (i) r += " \\\\ ";
            for (size_t j = 0; j < g->body[i].size(); ++j) {
                if (j) r += " & ";
                r += dump(g->body[i][j]);
            }
        }
        if (g->cols) {
            r += " cols=";
            // Column entries are joined without a separator, and one without an alignment becomes
            // "?": c, none, r gives "c?r". A column list that is present but empty still prints "
            // cols=".
            for (const auto& c : *g->cols) r += c.align.value_or("?");
        }
        if (g->tags) {
            r += " tags=";
            // An explicit tag wins over autoNumber, and its content is dumped only in that case.
            for (const auto& t : *g->tags) r += t.isExplicit ? dump(t.content) : (t.autoNumber ? "auto" : "none");
        }
        return r + "}";
    }
    if (const auto* g = n.getIf<Environment>()) return s + "(" + g->name + ")";
    if (const auto* g = n.getIf<Cr>()) return s + "(" + (g->size ? dumpMeasurement(*g->size) : "-") + ")";
    if (const auto* g = n.getIf<Infix>()) return s + "(" + g->replaceWith + ")";
    if (const auto* g = n.getIf<Verb>()) return s + (g->star ? "*" : "") + "(" + g->body + ")";
    if (const auto* g = n.getIf<Href>()) return s + "{" + g->href + " " + dump(g->body) + "}";
    if (const auto* g = n.getIf<Url>()) return s + "(" + g->url + ")";
    if (const auto* g = n.getIf<Raw>()) return s + "(" + g->string + ")";
    if (const auto* g = n.getIf<HBox>()) return s + dump(g->body);
    if (const auto* g = n.getIf<HorizBrace>())
        return s + "{" + g->label + (g->isOver ? " over " : " under ") + dump(g->base) + "}";
    if (const auto* g = n.getIf<Enclose>())
        return s + "{" + g->label + " " + optText(g->backgroundColor) + " " + optText(g->borderColor) + " " +
               dump(g->body) + "}";
    if (const auto* g = n.getIf<Lap>()) return s + "{" + g->alignment + " " + dump(g->body) + "}";
    // The four branches follow each other without labels, so their fixed order is what tells them
    // apart.
    if (const auto* g = n.getIf<MathChoice>())
        return s + "{" + dump(g->display) + dump(g->text) + dump(g->script) + dump(g->scriptscript) + "}";
    if (const auto* g = n.getIf<RaiseBox>()) return s + "{" + dumpMeasurement(g->dy) + " " + dump(g->body) + "}";
    if (const auto* g = n.getIf<VCenter>()) return s + "{" + dump(g->body) + "}";
    if (const auto* g = n.getIf<XArrow>()) return s + "{" + g->label + " " + dump(g->body) + " " + opt(g->below) + "}";
    if (const auto* g = n.getIf<Pmb>()) return s + "{" + g->mclass + " " + dump(g->body) + "}";
    if (const auto* g = n.getIf<Tag>()) return s + dump(g->tag);
    if (const auto* g = n.getIf<Html>()) {
        std::string r = s + "{";
        // Attributes come in the container's own iteration order, each followed by a space that
        // also separates the last one from the body.
        for (const auto& [k, v] : g->attributes) r += k + "=" + v + " ";
        return r + dump(g->body) + "}";
    }
    if (const auto* g = n.getIf<HtmlMathML>()) return s + "{" + dump(g->html) + " " + dump(g->mathml) + "}";
    if (const auto* g = n.getIf<CdArrow>())
        return s + "{" + g->direction + " " + opt(g->labelAbove) + " " + opt(g->labelBelow) + "}";
    if (const auto* g = n.getIf<ProofTree>()) {
        // The lambda calls itself through the std::function it captures by reference, which a
        // lambda held in an auto variable could not do. It is used only while that variable is in
        // scope.
        std::function<std::string(const ProofBranch&)> branch = [&](const ProofBranch& b) {
            std::string r = dump(b.conclusion) + std::string(toString(b.lineStyle));
            if (b.leftLabel) r += " L" + dump(*b.leftLabel);
            if (b.rightLabel) r += " R" + dump(*b.rightLabel);
            // A branch without premises ends the recursion. Conclusion C over leaves A and B, all
            // with line style s, gives "Cs<As;Bs;>".
            if (!b.premises.empty()) {
                r += "<";
                for (const auto& p : b.premises) r += branch(p) + ";";
                r += ">";
            }
            return r;
        };
        return s + "{" + branch(g->tree) + "}";
    }
    // A node type that no branch handles is reduced to its name, plus the text marker if it has
    // one.
    return s;
}

// The "error: " prefix puts failures into the same string as trees, so one comparison covers both;
// other exceptions pass through.
std::string parseDump(std::string_view tex) {
    try {
        return dump(parseLaTeX(tex));
    } catch (const ParseError& e) {
        return std::string("error: ") + e.what();
    }
}

// The tree is discarded, as only success or the message matters. The message is copied into the
// returned string before the exception object is destroyed.
std::string parseError(std::string_view tex) {
    try {
        parseLaTeX(tex);
        return "";
    } catch (const ParseError& e) {
        return e.what();
    }
}

} // namespace vandrel::testing
