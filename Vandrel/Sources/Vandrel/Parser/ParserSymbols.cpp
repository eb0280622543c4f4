/*
 * Turns the look-ahead token into a symbol node, trying a verbatim span, then the symbol table for
 * the current mode, then an accented letter or another non-ASCII character. When nothing fits, the
 * token stays in place and the caller decides what that means. Accented letters are decomposed
 * into a base and its marks, which become nested accent nodes. Helpers here also serve the
 * expression loop: one maps Unicode scripts to plain symbols for parseAtom(), another joins dashes
 * and quotes in text.
 */
#include "Vandrel/Parser/Parser.h"
#include "Vandrel/Types/Symbols.h"

#include <utf8proc.h>

#include <cstdio>

namespace vandrel {

namespace {

// The same marks for which combiningToAccentLabel() has a named command. The two lists must stay
// in step, or an accent would get the "\char" fallback as its label.
bool isAcceptedMark(char32_t c) {
    switch (c) {
    case 0x300: case 0x301: case 0x302: case 0x303: case 0x304: case 0x306: case 0x307: case 0x308: case 0x30A:
    case 0x30B: case 0x30C: case 0x327:
        return true;
    default:
        return false;
    }
}

/// Canonical decomposition (NFD) of a UTF-8 text as scalars: empty when the text does not decode,
/// absent when it has more than `cap` scalars (a pile of marks; its canonical reordering is not
/// done, as it would cost quadratic time).
std::optional<std::vector<char32_t>> decompose(std::string_view text, size_t cap) {
    std::vector<utf8proc_int32_t> buffer(cap);
    // The result is the number of scalars the whole text needs, even if that exceeds the buffer,
    // and this is how a text longer than `cap` is noticed. An "é" gives 2: the letter e and
    // U+0301.
    const auto n = utf8proc_decompose(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), buffer.data(),
                                      static_cast<utf8proc_ssize_t>(cap),
                                      static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE | UTF8PROC_STABLE));
    if (n < 0) return std::vector<char32_t>{};
    if (static_cast<size_t>(n) > cap) return std::nullopt;
    return std::vector<char32_t>(buffer.begin(), buffer.begin() + n);
}

/// The first scalar of the text's decomposition (the base letter of an accented character).
std::optional<char32_t> firstDecomposedScalar(std::string_view text) {
    // Decodes the first character alone, so the cost does not depend on how many marks follow it.
    utf8proc_int32_t first = 0;
    const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                      static_cast<utf8proc_ssize_t>(text.size()), &first);
    if (len <= 0 || first < 0) return std::nullopt;
    utf8proc_int32_t out[8];
    int boundclass = 0;
    const auto n = utf8proc_decompose_char(first, out, 8, static_cast<utf8proc_option_t>(UTF8PROC_DECOMPOSE),
                                           &boundclass);
    // A count above 8 would mean that `out` does not hold the full result.
    if (n < 1 || n > 8) return std::nullopt;
    return static_cast<char32_t>(out[0]);
}

} // namespace

// Splits the value into six-bit pieces behind a lead byte that tells the length. U+0131 takes two
// bytes: C0 | (131 >> 6) = C4 and 80 | (131 & 3F) = B1.
std::string encodeUtf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

// The label depends on the mode because text and math have separate accent commands; "\H" and "\c"
// serve both.
std::string combiningToAccentLabel(char32_t mark, Mode mode) {
    const bool text = mode == Mode::text;
    switch (mark) {
    case 0x300: return text ? "\\`" : "\\grave";
    case 0x301: return text ? "\\'" : "\\acute";
    case 0x302: return text ? "\\^" : "\\hat";
    case 0x303: return text ? "\\~" : "\\tilde";
    case 0x304: return text ? "\\=" : "\\bar";
    case 0x306: return text ? "\\u" : "\\breve";
    case 0x307: return text ? "\\." : "\\dot";
    case 0x308: return text ? "\\\"" : "\\ddot";
    case 0x30A: return text ? "\\r" : "\\mathring";
    case 0x30B: return "\\H";
    case 0x30C: return text ? "\\v" : "\\check";
    case 0x327: return "\\c";
    default: {
        // A mark of 323 hex gives \char"323. The six fixed characters, at most eight digits and
        // the final null fit well within the buffer.
        char buf[32];
        std::snprintf(buf, sizeof buf, "\\char\"%X", static_cast<unsigned>(mark));
        return buf;
    }
    }
}

// Letters that may carry an accent. Those outside ASCII have no canonical decomposition and so
// turn up as a base themselves: "ǿ" decomposes to U+00F8 and U+0301.
bool isLatinBaseChar(char32_t c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    switch (c) {
    case 0xC6: case 0xD0: case 0xD8: case 0xDE: case 0xDF: case 0xE6: case 0xF0: case 0xF8: case 0xFE: case 0x131:
    case 0x237:
        return true;
    default:
        return false;
    }
}

// The `mapped` text is what parseAtom() feeds back through the expander as a token, which is why
// Greek letters and the minus sign are given in UTF-8.
std::optional<UnicodeScript> unicodeSubSup(char32_t c) {
    auto sup = [](const char* m) { return UnicodeScript{m, false}; };
    auto sub = [](const char* m) { return UnicodeScript{m, true}; };
    static const char* const digits[] = {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9"};
    // A quick way out for ASCII, which has no entries below. An empty token text, which
    // firstScalar() reports as 0, leaves here too.
    if (c < 0x80) return std::nullopt;
    switch (c) {
    case 0x2070: return sup("0");
    case 0xB9: return sup("1");
    case 0xB2: return sup("2");
    case 0xB3: return sup("3");
    case 0x207A: return sup("+");
    case 0x207B: return sup("\xE2\x88\x92");
    case 0x207C: return sup("=");
    case 0x207D: return sup("(");
    case 0x207E: return sup(")");
    case 0x2071: return sup("i");
    case 0x207F: return sup("n");
    case 0x2B0: return sup("h");
    case 0x2B2: return sup("j");
    case 0x2B3: return sup("r");
    case 0x2B7: return sup("w");
    case 0x2B8: return sup("y");
    case 0x2E1: return sup("l");
    case 0x2E2: return sup("s");
    case 0x2E3: return sup("x");
    case 0x1D2C: return sup("A");
    case 0x1D2E: return sup("B");
    case 0x1D30: return sup("D");
    case 0x1D31: return sup("E");
    case 0x1D33: return sup("G");
    case 0x1D34: return sup("H");
    case 0x1D35: return sup("I");
    case 0x1D36: return sup("J");
    case 0x1D37: return sup("K");
    case 0x1D38: return sup("L");
    case 0x1D39: return sup("M");
    case 0x1D3A: return sup("N");
    case 0x1D3C: return sup("O");
    case 0x1D3E: return sup("P");
    case 0x1D3F: return sup("R");
    case 0x1D40: return sup("T");
    case 0x1D41: return sup("U");
    case 0x1D42: return sup("W");
    case 0x1D43: return sup("a");
    case 0x1D47: return sup("b");
    case 0x1D48: return sup("d");
    case 0x1D49: return sup("e");
    case 0x1D4D: return sup("g");
    case 0x1D4F: return sup("k");
    case 0x1D50: return sup("m");
    case 0x1D52: return sup("o");
    case 0x1D56: return sup("p");
    case 0x1D57: return sup("t");
    case 0x1D58: return sup("u");
    case 0x1D5B: return sup("v");
    case 0x1D5D: return sup("\xCE\xB2");
    case 0x1D5E: return sup("\xCE\xB3");
    case 0x1D5F: return sup("\xCE\xB4");
    case 0x1D60: return sup("\xCF\x86");
    case 0x1D61: return sup("\xCF\x87");
    case 0x1DBF: return sup("\xCE\xB8");
    case 0x208A: return sub("+");
    case 0x208B: return sub("\xE2\x88\x92");
    case 0x208C: return sub("=");
    case 0x208D: return sub("(");
    case 0x208E: return sub(")");
    case 0x2090: return sub("a");
    case 0x2091: return sub("e");
    case 0x2092: return sub("o");
    case 0x2093: return sub("x");
    case 0x2095: return sub("h");
    case 0x2096: return sub("k");
    case 0x2097: return sub("l");
    case 0x2098: return sub("m");
    case 0x2099: return sub("n");
    case 0x209A: return sub("p");
    case 0x209B: return sub("s");
    case 0x209C: return sub("t");
    case 0x1D62: return sub("i");
    case 0x1D63: return sub("r");
    case 0x1D64: return sub("u");
    case 0x1D65: return sub("v");
    case 0x1D66: return sub("\xCE\xB2");
    case 0x1D67: return sub("\xCE\xB3");
    case 0x1D68: return sub("\xCF\x81");
    case 0x1D69: return sub("\xCF\x86");
    case 0x1D6A: return sub("\xCF\x87");
    case 0x2C7C: return sub("j");
    default: break;
    }
    // From 4 to 9 the code points are in a row: 2074 - 2070 = 4. The superscripts 0 to 3 were
    // handled above, since 1, 2 and 3 lie elsewhere (B9, B2, B3) and 2071 is the letter i.
    if (c >= 0x2074 && c <= 0x2079) return sup(digits[c - 0x2070]);
    if (c >= 0x2080 && c <= 0x2089) return sub(digits[c - 0x2080]);
    return std::nullopt;
}

// Joins neighbouring text nodes: two or three dashes, and doubled "'" or "`". A node of another
// kind between them prevents it.
void formLigatures(NodeList& body) {
    if (body.size() < 2) return;
    // Null both past the end and for other node kinds, so looking at i + 1 and i + 2 needs no
    // further bounds check.
    auto textOf = [&body](size_t i) -> const std::string* {
        if (i >= body.size()) return nullptr;
        const auto* t = body[i].getIf<nodes::TextOrd>();
        return t ? &t->text : nullptr;
    };
    // One pass that writes the merged list in place (the write index never passes the read index).
    size_t write = 0;
    size_t i = 0;
    while (i < body.size()) {
        const std::string* a = textOf(i);
        const std::string* b = textOf(i + 1);
        std::optional<std::string> merged;
        size_t used = 1;
        if (a && b && *a == "-" && *b == "-") {
            // Three dashes are tried before two, otherwise "---" would end as "--" and "-".
            const std::string* c = textOf(i + 2);
            if (c && *c == "-") {
                merged = "---";
                used = 3;
            } else {
                merged = "--";
                used = 2;
            }
        } else if (a && b && (*a == "'" || *a == "`") && *b == *a) {
            merged = *a + *a;
            used = 2;
        }
        if (merged) {
            // A merged node is examined again with what follows it, as the ligature rules ask.
            ParseNode node = ParseNode::make(nodes::TextOrd{std::move(*merged)}, body[i].mode, body[i].loc);
            // The merged node goes into the last slot it used up, and reading resumes there. For
            // "----" at i = 0 three nodes are used, the result lands in slot 2 and is compared
            // with slot 3; "---" and "-" do not join, so they are written to slots 0 and 1.
            i += used;
            body[--i] = std::move(node);
            continue;
        }
        // Avoids moving a node onto itself while nothing has been merged yet.
        if (write != i) body[write] = std::move(body[i]);
        ++write;
        ++i;
    }
    body.resize(write);
}

// When no node is returned, the token is still in the slot. `nucleus` and `text` refer into that
// slot, so what a branch needs from them must be taken before consume().
std::optional<ParseNode> Parser::parseSymbolInner() {
    const Token& nucleus = fetch();
    const std::string& text = nucleus.text;
    // A verbatim span, or a bare "\verb" whose span was not closed. A longer control word that
    // merely starts with these letters ("\verbatim") is not one.
    const bool isVerb = text.compare(0, 5, "\\verb") == 0 &&
                        (text.size() == 5 || !((text[5] >= 'a' && text[5] <= 'z') || (text[5] >= 'A' && text[5] <= 'Z') ||
                                               text[5] == '@'));
    if (isVerb) {
        const Token verb = *nextToken_;
        consume();
        // For "\verb|x y|" this leaves "|x y|": the first and last characters are the delimiters,
        // and the body is "x y".
        std::string arg = verb.text.substr(5);
        const bool star = !arg.empty() && arg[0] == '*';
        if (star) arg.erase(0, 1);
        // Count characters: the delimiters may be multi-byte.
        size_t chars = 0;
        for (unsigned char c : arg)
            if ((c & 0xC0) != 0x80) ++chars;
        // With fewer than two characters there is no closing delimiter.
        if (chars <= 1) throw ParseError("\\verb ended by end of line instead of matching delimiter", &verb);
        const size_t firstLen = [&] {
            const auto lead = static_cast<unsigned char>(arg[0]);
            return lead < 0x80 ? size_t{1} : lead <= 0xDF ? size_t{2} : lead <= 0xEF ? size_t{3} : size_t{4};
        }();
        // Steps back over continuation bytes (10xxxxxx) to the byte where the closing delimiter
        // starts.
        size_t lastStart = arg.size() - 1;
        while (lastStart > 0 && (static_cast<unsigned char>(arg[lastStart]) & 0xC0) == 0x80) --lastStart;
        // For the empty span "\verb||" both values are 1, and the body is empty.
        std::string body = lastStart > firstLen ? arg.substr(firstLen, lastStart - firstLen) : std::string();
        return ParseNode::make(nodes::Verb{std::move(body), star}, Mode::text, verb.loc);
    }
    // Script signs are left to parseAtom(), whether or not the symbol table knows them.
    if (text == "^" || text == "_" || text == "\\") return std::nullopt;
    if (auto group = SymbolInfo::groupOf(text, mode)) {
        // Moving the token out empties `text` as well; from here on the name and the location come
        // from `taken`.
        Token taken = std::move(*nextToken_);
        consume();
        const SourceLocation loc = taken.loc;
        std::string name = std::move(taken.text);
        switch (*group) {
        case Group::bin: return ParseNode::make(nodes::Atom{AtomFamily::bin, std::move(name)}, mode, loc);
        case Group::close: return ParseNode::make(nodes::Atom{AtomFamily::close, std::move(name)}, mode, loc);
        case Group::inner: return ParseNode::make(nodes::Atom{AtomFamily::inner, std::move(name)}, mode, loc);
        case Group::open: return ParseNode::make(nodes::Atom{AtomFamily::open, std::move(name)}, mode, loc);
        case Group::punct: return ParseNode::make(nodes::Atom{AtomFamily::punct, std::move(name)}, mode, loc);
        case Group::rel: return ParseNode::make(nodes::Atom{AtomFamily::rel, std::move(name)}, mode, loc);
        case Group::accentToken: return ParseNode::make(nodes::AccentToken{std::move(name)}, mode, loc);
        case Group::opToken: return ParseNode::make(nodes::OpToken{std::move(name)}, mode, loc);
        case Group::spacing: return ParseNode::make(nodes::Spacing{std::move(name)}, mode, loc);
        case Group::textOrd: return ParseNode::make(nodes::TextOrd{std::move(name)}, mode, loc);
        case Group::mathOrd: return ParseNode::make(nodes::MathOrd{std::move(name)}, mode, loc);
        }
    }
    // A non-ASCII character without a table entry is an accented letter or, failing that, plain
    // text. That plain node is marked as text mode even inside math.
    if (!text.empty() && static_cast<unsigned char>(text[0]) >= 0x80) {
        if (auto accent = tryParseUnicodeAccent(text, nucleus)) {
            consume();
            return accent;
        }
        Token taken = std::move(*nextToken_);
        consume();
        return ParseNode::make(nodes::TextOrd{std::move(taken.text)}, Mode::text, taken.loc);
    }
    // Longer texts such as "EOF" get here as well and are turned away, because their last scalar
    // is not an accepted mark.
    if (!text.empty() && static_cast<unsigned char>(text[0]) < 0x80 && text.size() > 1 && text[0] != '\\') {
        // An ASCII letter followed by combining marks.
        if (auto accent = tryParseUnicodeAccent(text, nucleus)) {
            consume();
            return accent;
        }
    }
    return std::nullopt;
}

// Builds nested accents from a letter and its marks. In math mode "ế" decomposes to e, U+0302 and
// U+0301 and becomes \acute around \hat around e. The result is empty if the text is not an
// accented Latin letter. The token is not consumed here; `nucleus` just supplies the location.
std::optional<ParseNode> Parser::tryParseUnicodeAccent(const std::string& text, const Token& nucleus) {
    // A letter may carry as many accents as groups may nest; a longer pile of marks is refused
    // like nesting that deep.
    const auto decomposed = decompose(text, static_cast<size_t>(maxRecursionDepth));
    if (!decomposed) {
        // Too many scalars are an error if the text starts with a Latin letter; other text goes
        // back to the caller as not being an accent.
        const auto base = firstDecomposedScalar(text);
        if (base && isLatinBaseChar(*base)) throw ParseError::recursionLimitExceeded();
        return std::nullopt;
    }
    const std::vector<char32_t>& s = *decomposed;
    if (s.size() < 2) return std::nullopt;
    if (!isAcceptedMark(s.back())) return std::nullopt;
    // Finds where the trailing run of accepted marks starts, and stops at 1 so that s[0] remains a
    // base. For [a, U+0323, U+0301] the result is 2: the dot below is not an accepted mark and
    // stays with the letter.
    size_t runStart = s.size();
    while (runStart > 1 && isAcceptedMark(s[runStart - 1])) --runStart;
    if (!isLatinBaseChar(s[0])) return std::nullopt;
    std::string baseText;
    for (size_t i = 0; i < runStart; ++i) baseText += encodeUtf8(s[i]);
    // The dotless forms, so that the accent takes the place of the dot instead of sitting above
    // it.
    if (baseText == "i") baseText = "\xC4\xB1";
    else if (baseText == "j") baseText = "\xC8\xB7";
    std::optional<ParseNode> node;
    if (runStart == 1) {
        // A lone letter gets its node kind from the table: textOrd gives a TextOrd, any other
        // entry a MathOrd.
        if (auto group = SymbolInfo::groupOf(baseText, mode)) {
            if (*group == Group::textOrd) node = ParseNode::make(nodes::TextOrd{baseText}, mode, nucleus.loc);
            else node = ParseNode::make(nodes::MathOrd{baseText}, mode, nucleus.loc);
        } else {
            node = ParseNode::make(nodes::TextOrd{baseText}, Mode::text, nucleus.loc);
        }
    } else {
        // Here the base still has marks of its own, like the "a" with a dot below; if it is not an
        // accent by itself, letter and marks become one text node.
        node = tryParseUnicodeAccent(baseText, nucleus);
        if (!node) node = ParseNode::make(nodes::TextOrd{baseText}, Mode::text, nucleus.loc);
    }
    // Wraps outward from the mark nearest to the letter, in the order of the decomposition, so the
    // last mark is the outermost accent.
    for (size_t i = runStart; i < s.size(); ++i) {
        node = ParseNode::make(nodes::Accent{combiningToAccentLabel(s[i], mode), false, true, std::move(*node)}, mode,
                               nucleus.loc);
    }
    return node;
}

} // namespace vandrel
