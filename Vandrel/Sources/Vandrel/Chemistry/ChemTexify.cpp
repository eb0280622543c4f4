/*
 * Renders a list of ChemValue items as one TeX string. Plain strings are copied as they are, while
 * a record is turned into TeX according to its type_ field. Nested arrays go back through the list
 * renderer as inner lists, so the recursion follows the nesting of the values and no state is kept
 * between calls. An unknown type, bond, arrow or operator ends the whole rendering with a
 * ChemError, and the output size is checked as each list grows.
 */
#include "Vandrel/Chemistry/ChemTexify.h"

#include "Vandrel/Chemistry/ChemError.h"

#include <optional>
#include <string_view>

namespace vandrel::ChemTexify {

namespace {

// A text of exactly maxOutputBytes still passes; one byte more throws.
void checkSize(const std::string& s) {
    if (s.size() > maxOutputBytes) throw ChemError::msg("output too large");
}

// An absent field and one that is not a string both give none, which go2 answers with an error.
std::optional<std::string> typeStr(const ChemValue& v) {
    const ChemValue* t = v.find("type_");
    if (!t || !t->isString()) return std::nullopt;
    return t->str;
}

// An absent field or one of another kind reads as an empty string, so a "frac" record without p2
// still renders, with an empty denominator.
std::string str(const ChemValue& v, std::string_view key) {
    const ChemValue* f = v.find(key);
    return (f && f->isString()) ? f->str : std::string();
}

// Renders the nested list with isInner true, so no braces are added and the caller must write its
// own. A field that holds a string instead of an array gives an empty result, just like an absent
// one.
std::string arrInner(const ChemValue& v, std::string_view key) {
    const ChemValue* f = v.find(key);
    return (f && f->kind == ChemValue::Kind::array) ? go(f->arr, true) : std::string();
}

// The views point at string literals, so they outlive the call. The digits 1 to 3 are other
// spellings of "-", "=" and "#".
std::optional<std::string_view> getBond(std::string_view k) {
    if (k == "-" || k == "1") return "{-}";
    if (k == "=" || k == "2") return "{=}";
    if (k == "#" || k == "3") return "{\\equiv}";
    if (k == "~") return "{\\tripledash}";
    // \mathrlap prints its content without taking up width, so the lowered dash and the raised
    // triple dash land on top of each other. The last stroke is left outside \mathrlap to give the
    // bond its width.
    if (k == "~-") return "{\\mathrlap{\\raisebox{-.1em}{$-$}}\\raisebox{.1em}{$\\tripledash$}}";
    if (k == "~=" || k == "~--")
        return "{\\mathrlap{\\raisebox{-.2em}{$-$}}\\mathrlap{\\raisebox{.2em}{$\\tripledash$}}-}";
    if (k == "-~-") return "{\\mathrlap{\\raisebox{-.2em}{$-$}}\\mathrlap{\\raisebox{.2em}{$-$}}\\tripledash}";
    if (k == "...") return "{{\\cdot}{\\cdot}{\\cdot}}";
    if (k == "....") return "{{\\cdot}{\\cdot}{\\cdot}{\\cdot}}";
    if (k == "->") return "{\\rightarrow}";
    if (k == "<-") return "{\\leftarrow}";
    if (k == "<") return "{<}";
    if (k == ">") return "{>}";
    return std::nullopt;
}

// Gives the command name without its "\x" prefix, which go2 adds: "->" becomes rightarrow here and
// \xrightarrow there.
std::optional<std::string_view> getArrow(std::string_view r) {
    if (r == "->" || r == "\u2192" || r == "\u27F6") return "rightarrow";
    if (r == "<-") return "leftarrow";
    if (r == "<->") return "leftrightarrow";
    if (r == "<-->") return "rightleftarrows";
    if (r == "<=>" || r == "\u21CC") return "rightleftharpoons";
    if (r == "<=>>") return "rightequilibrium";
    if (r == "<<=>") return "leftequilibrium";
    return std::nullopt;
}

// The empty groups give TeX an atom on both sides of the sign, so a plus or minus keeps its
// operator spacing even at the start or end of a list.
std::optional<std::string_view> getOperator(std::string_view k) {
    if (k == "+") return " {}+{} ";
    if (k == "-") return " {}-{} ";
    if (k == "=") return " {}={} ";
    if (k == "<") return " {}<{} ";
    if (k == ">") return " {}>{} ";
    if (k == "<<") return " {}\\ll{} ";
    if (k == ">>") return " {}\\gg{} ";
    if (k == "\\pm") return " {}\\pm{} ";
    if (k == "\\approx" || k == "$\\approx$") return " {}\\approx{} ";
    if (k == "v" || k == "(v)") return " \\downarrow{} ";
    if (k == "^" || k == "(^)") return " \\uparrow{} ";
    return std::nullopt;
}

// \mathchoice takes one version each for display, text, script and scriptscript style. Only the
// first differs: \textstyle keeps a fraction in a displayed formula at text size. The content is
// written four times, so a fraction inside another one appears sixteen times in the output.
std::string displayIndependentFrac(const std::string& c) {
    return "\\mathchoice{\\textstyle" + c + "}{" + c + "}{" + c + "}{" + c + "}";
}

// Braces turn the signed text into an ordinary atom, so TeX adds no operator space: "+2" becomes
// "{+2}". Only the first character is tested.
std::string braceSigned(std::string s) {
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) return "{" + s + "}";
    return s;
}

// Renders the parts first, then joins them in the order a, b over p, o, and last q and d. An empty
// part adds nothing, and dType only decides how q and d are placed.
std::string chemfive(const ChemValue& v) {
    const std::string A = arrInner(v, "a"), B = arrInner(v, "b"), P = arrInner(v, "p"), O = arrInner(v, "o"),
                      Q = arrInner(v, "q"), D = arrInner(v, "d");
    const std::string dType = str(v, "dType");
    std::string out;
    if (!A.empty()) out += braceSigned(A) + "\\,";
    if (!B.empty() || !P.empty()) {
        // The invisible X is a base of fixed height, so the scripts sit at the same level whatever
        // stands before them.
        out += "{\\vphantom{X}}";
        // This pair is invisible and only reserves the width of the wider script. The pair below
        // is then drawn with \mathllap, which takes no width and reaches to the left, so both
        // scripts end flush right against o.
        out += "^{\\hphantom{" + B + "}}_{\\hphantom{" + P + "}}";
        out += "{\\vphantom{X}}";
        out += "^{\\smash[t]{\\vphantom{2}}\\mathllap{" + B + "}}";
        out += "_{\\vphantom{2}\\mathllap{\\smash[t]{" + P + "}}}";
    }
    if (!O.empty()) out += braceSigned(O);
    // For "kv" both scripts share one base and stand above each other. In the other two cases each
    // has its own base, so they follow one another: d first for "oxidation", otherwise q first.
    // With q "4" and d "2-" the default prints the lowered 4 and then the raised 2-.
    if (dType == "kv") {
        if (!D.empty() || !Q.empty()) out += "{\\vphantom{X}}";
        if (!D.empty()) out += "^{" + D + "}";
        if (!Q.empty()) out += "_{\\smash[t]{" + Q + "}}";
    } else if (dType == "oxidation") {
        if (!D.empty()) out += "{\\vphantom{X}}^{" + D + "}";
        if (!Q.empty()) out += "{\\vphantom{X}}_{\\smash[t]{" + Q + "}}";
    } else {
        if (!Q.empty()) out += "{\\vphantom{X}}_{\\smash[t]{" + Q + "}}";
        if (!D.empty()) out += "{\\vphantom{X}}^{" + D + "}";
    }
    return out;
}

// Each branch returns a finished piece of TeX. Parts are read either as plain text with str or as
// a nested list with arrInner, so a new type must use the reader that fits how its field is
// stored.
std::string go2(const ChemValue& v) {
    auto type = typeStr(v);
    if (!type) throw ChemError::msg("texify: missing type_");
    const std::string& t = *type;
    if (t == "chemfive") return chemfive(v);
    if (t == "rm" || t == "roman numeral") return "\\mathrm{" + str(v, "p1") + "}";
    if (t == "text") {
        std::string p1 = str(v, "p1");
        // ^ and _ need math mode, so such a text goes into \mathrm instead of \text. Math mode
        // drops spaces and sets a hyphen as a minus, hence the replacements below: "a-b^2" becomes
        // \mathrm{a\text{-}b^2}.
        if (p1.find_first_of("^_") == std::string::npos) return "\\text{" + p1 + "}";
        std::string out;
        for (char c : p1) {
            if (c == ' ') out += '~';
            else if (c == '-') out += "\\text{-}";
            else out += c;
        }
        return "\\mathrm{" + out + "}";
    }
    if (t == "state of aggregation") return "\\mskip2mu " + arrInner(v, "p1");
    if (t == "state of aggregation subscript") return "\\mskip1mu " + arrInner(v, "p1");
    if (t == "bond") {
        const std::string k = str(v, "kind_");
        auto b = getBond(k);
        if (!b) throw ChemError::msg("Unknown bond (" + k + ")");
        return std::string(*b);
    }
    if (t == "frac") return displayIndependentFrac("\\frac{" + str(v, "p1") + "}{" + str(v, "p2") + "}");
    if (t == "pu-frac") {
        const std::string p1 = arrInner(v, "p1");
        const std::string p2 = arrInner(v, "p2");
        return displayIndependentFrac("\\frac{" + p1 + "}{" + p2 + "}");
    }
    // The trailing space ends a control word, so a letter in the next item cannot run into its
    // name.
    if (t == "tex-math") return str(v, "p1") + " ";
    if (t == "frac-ce" || t == "overset" || t == "underset" || t == "underbrace") {
        const std::string p1 = arrInner(v, "p1");
        const std::string p2 = arrInner(v, "p2");
        // Here the second part is a subscript, while the other three commands take it as a second
        // argument.
        if (t == "underbrace") return "\\underbrace{" + p1 + "}_{" + p2 + "}";
        const char* cmd = t == "frac-ce" ? "\\frac{" : t == "overset" ? "\\overset{" : "\\underset{";
        return cmd + p1 + "}{" + p2 + "}";
    }
    if (t == "color") {
        const std::string c2 = arrInner(v, "color2");
        return "{\\color{" + str(v, "color1") + "}{" + c2 + "}}";
    }
    // Without a group around it, the color holds until the enclosing group ends; the "color" type
    // above braces itself to stay local.
    if (t == "color0") return "\\color{" + str(v, "color") + "}";
    if (t == "arrow") {
        const std::string rd = arrInner(v, "rd");
        const std::string rq = arrInner(v, "rq");
        const std::string r = str(v, "r");
        auto name = getArrow(r);
        if (!name) throw ChemError::msg("unknown arrow \"" + r + "\"");
        std::string out = "\\x" + std::string(*name);
        // rq is the optional argument, and its inner braces keep a "]" in it from closing the
        // argument early. The argument with rd is required, so an empty rd still writes "{}".
        if (!rq.empty()) out += "[{" + rq + "}]";
        out += rd.empty() ? std::string("{}") : "{" + rd + "}";
        return out;
    }
    if (t == "operator") {
        const std::string k = str(v, "kind_");
        auto o = getOperator(k);
        if (!o) throw ChemError::msg("Unknown operator (" + k + ")");
        return std::string(*o);
    }
    if (t == "1st-level escape") return str(v, "p1") + " ";
    if (t == "space") return " ";
    if (t == "entitySkip" || t == "pu-space-1") return "~";
    if (t == "pu-space-2") return "\\mkern3mu ";
    if (t == "1000 separator") return "\\mkern2mu ";
    if (t == "commaDecimal") return "{,}";
    if (t == "comma enumeration L") return "{" + str(v, "p1") + "}\\mkern6mu ";
    if (t == "comma enumeration M") return "{" + str(v, "p1") + "}\\mkern3mu ";
    if (t == "comma enumeration S") return "{" + str(v, "p1") + "}\\mkern1mu ";
    if (t == "hyphen") return "\\text{-}";
    if (t == "addition compound") return "\\,{\\cdot}\\,";
    if (t == "electron dot") return "\\mkern1mu \\bullet\\mkern1mu ";
    if (t == "KV x") return "{\\times}";
    if (t == "prime") return "\\prime ";
    if (t == "cdot") return "\\cdot ";
    if (t == "tight cdot") return "\\mkern1mu{\\cdot}\\mkern1mu ";
    if (t == "times") return "\\times ";
    if (t == "circa") return "{\\sim}";
    if (t == "^") return "\\uparrow ";
    if (t == "v") return "\\downarrow ";
    if (t == "ellipsis") return "\\ldots ";
    if (t == "/") return "/";
    if (t == " / ") return "\\,/\\,";
    throw ChemError::msg("texify: unknown type (" + t + ")");
}

} // namespace

std::string go(const ChemValues& items, bool isInner) {
    std::string out;
    bool escape = false;
    for (const ChemValue& item : items) {
        if (item.isString()) {
            out += item.str;
        } else {
            out += go2(item);
            // Only items of this very list set the flag; an escape inside a nested list is seen by
            // that list's own call.
            if (item.kind == ChemValue::Kind::obj && typeStr(item) == std::optional<std::string>("1st-level escape"))
                escape = true;
        }
        // Checking after each item stops a list at the first one that takes it over the limit,
        // instead of building the rest first.
        checkSize(out);
    }
    if (!isInner && !escape && !out.empty()) out = "{" + out + "}";
    // The braces add two bytes, so a text that passed in the loop can still be too large here.
    checkSize(out);
    return out;
}

} // namespace vandrel::ChemTexify
