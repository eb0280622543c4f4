// The matchers whose expressions combine several steps or choices, and the matchers of the
// expressions that a backtracking engine would otherwise run.
#include "Vandrel/Chemistry/ChemHandMatchers.h"

#include "Vandrel/Chemistry/ChemText.h"

#include <algorithm>
#include <array>

namespace vandrel::ChemHandMatchers {

using chemtext::isAsciiLetter;
using chemtext::isDigit;
using chemtext::isLower;

namespace {

using M = std::optional<ChemMatch>;
using C = ChemCursor;

// The match runs from where the search began to the cursor, so a matcher has to test its lookahead
// on a copy or leave the cursor unmoved; any scalar passed on this cursor becomes part of the
// match.
M whole(const C& c) { return ChemMatch{{c.start, c.i}, {}}; }
// As whole, with one capture group from gb to ge. The group may end before the match does, as when
// trailing white space or a closing brace is matched but not captured.
M grouped(const C& c, size_t gb, size_t ge) { return ChemMatch{{c.start, c.i}, {ChemRange{gb, ge}}}; }
// The end test comes first because cur() must not be called at the end of the text; curIn keeps
// the same order.
bool curIs(const C& c, char32_t x) { return !c.atEnd() && c.cur() == x; }
bool curIn(const C& c, std::u32string_view set) { return !c.atEnd() && set.find(c.cur()) != std::u32string_view::npos; }
bool isRoman(char32_t x) { return x == 'I' || x == 'V' || x == 'X'; }
// Returns the number of scalars passed, which callers use as a "one or more" test by comparing it
// with 0. Positions in the text are read from c.i, not from this count.
size_t skipWhile(C& c, bool (*pred)(char32_t)) {
    size_t n = 0;
    while (!c.atEnd() && pred(c.cur())) {
        c.advance();
        ++n;
    }
    return n;
}
bool digitPred(char32_t x) { return isDigit(x); }
bool lowerPred(char32_t x) { return isLower(x); }
bool letterPred(char32_t x) { return isAsciiLetter(x); }

// The order matters: the 24 lower-case names come first and the 11 capitalised ones after them,
// because isGreekName limits its search to a leading part of the array. A new lower-case name has
// to go before "Gamma", and the 24 there has to grow with it.
constexpr std::array<std::string_view, 35> kGreek = {
    "alpha", "beta",    "gamma", "delta", "epsilon", "zeta",  "eta",     "theta", "iota",
    "kappa", "lambda",  "mu",    "nu",    "xi",      "omicron", "pi",    "rho",   "sigma",
    "tau",   "upsilon", "phi",   "chi",   "psi",     "omega", "Gamma",   "Delta", "Theta",
    "Lambda", "Xi",     "Pi",    "Sigma", "Upsilon", "Phi",   "Psi",     "Omega"};

bool isGreekName(std::string_view s, bool lowercaseOnly) {
    // With lowercaseOnly the search stops before "Gamma", the entry at index 24. The comparison is
    // with the whole name, so "alph" and "alphas" are both refused.
    const size_t n = lowercaseOnly ? 24 : kGreek.size();
    return std::find(kGreek.begin(), kGreek.begin() + static_cast<long>(n), s) != kGreek.begin() + static_cast<long>(n);
}

/// The end of the text, "$", or a scalar of the closer class at the cursor.
bool endOrClass(const C& c) {
    // The end test guards the cur() call below, and atDollar also accepts a position just before
    // one final line terminator.
    if (c.atEnd() || c.atDollar()) return true;
    const char32_t x = c.cur();
    return isSpace(x) || x == ')' || x == ',' || x == ';' || x == ']' || x == '}';
}

/// "(?=\s|$|-?[0-9])".
bool look(const C& c) {
    if (c.atEnd()) return true;
    const char32_t x = c.cur();
    if (isSpace(x) || c.atDollar()) return true;
    if (x != '-') return isDigit(x);
    // A minus counts only with a digit directly after it: "-5" passes, while "-x" and a lone "-"
    // at the end do not.
    auto n = c.peek(1);
    return n && isDigit(*n);
}

// Gathers a run of letters, Greek scalars, "?", "@" and Greek commands, and stops at the first
// thing that is none of these. "A\alpha B" matches as a whole, because greekTail takes the space
// after the command; "A\ce" gives just "A".
M mLetters(std::string_view t, size_t from) {
    C c(t, from);
    bool took = false;
    while (!c.atEnd()) {
        const char32_t x = c.cur();
        if (isAsciiLetter(x) || (x >= 0x391 && x <= 0x3A9) || (x >= 0x3B1 && x <= 0x3C9) || x == '?' || x == '@') {
            c.advance();
            took = true;
            continue;
        }
        // A backslash that is the last character cannot start a command, so the run ends before
        // it.
        if (x != '\\' || c.i + 1 >= c.end) break;
        // greekTail moves its cursor over the letters even when it then fails, so it works on a
        // copy. Without the copy, "A\ce" would end the match inside the command instead of before
        // the backslash.
        C copy = c;
        copy.advance();
        if (!greekTail(copy)) break;
        c = copy;
        took = true;
    }
    return took ? whole(c) : std::nullopt;
}

M mGreek(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("\\") || !greekTail(c)) return std::nullopt;
    return whole(c);
}

// Takes an optional sign, then digits with an optional fraction, or a bare fraction. "-1,5" and
// ".5" match in full, "12." gives "12", and ",5" does not match because a comma is accepted only
// after leading digits.
M mNumber(std::string_view t, size_t from) {
    C c(t, from);
    if (curIn(c, U"+-")) c.advance();
    const size_t run = skipWhile(c, digitPred);
    auto fraction = [&](std::u32string_view seps) {
        if (!curIn(c, seps)) return false;
        // The separator is passed only once a digit is known to follow it, so a full stop or comma
        // that ends a sentence stays outside the number.
        auto n = c.peek(1);
        if (!n || !isDigit(*n)) return false;
        c.advance();
        skipWhile(c, digitPred);
        return true;
    };
    if (run > 0) {
        fraction(U",.");
        return whole(c);
    }
    return fraction(U".") ? whole(c) : std::nullopt;
}

// Differs from mNumber in requiring a digit before the separator: "0.5" matches and ".5" does not.
M mNumberNoMissingZero(std::string_view t, size_t from) {
    C c(t, from);
    if (curIn(c, U"+-")) c.advance();
    if (skipWhile(c, digitPred) == 0) return std::nullopt;
    if (curIn(c, U".,")) {
        auto n = c.peek(1);
        if (n && isDigit(*n)) {
            c.advance();
            skipWhile(c, digitPred);
        }
    }
    return whole(c);
}

// The group is the digit run after "^", or else exactly one scalar other than a backslash or "_".
// "^12+" captures "12", and "^+" captures "+".
M mSupA(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("^")) return std::nullopt;
    const size_t gb = c.i;
    if (skipWhile(c, digitPred) == 0) {
        // The end test has to come before cur(), and it also makes a "^" at the end of the text no
        // match.
        if (c.atEnd() || c.cur() == '\\' || c.cur() == '_') return std::nullopt;
        c.advance();
    }
    return grouped(c, gb, c.i);
}

// Shared by the superscript and subscript forms, which differ only in mark. White space after the
// command belongs to the match but not to the group: in "^\circ C" the group is [1, 6) and the
// match ends at 7, just before "C".
M scriptCommand(std::string_view t, size_t from, std::string_view mark) {
    C c(t, from);
    if (!c.consume(mark)) return std::nullopt;
    const size_t gb = c.i;
    if (!c.consume("\\") || skipWhile(c, letterPred) == 0) return std::nullopt;
    const size_t ge = c.i;
    c.skipSpaces();
    return grouped(c, gb, ge);
}
M mSupCommand(std::string_view t, size_t from) { return scriptCommand(t, from, "^"); }
M mSubCommand(std::string_view t, size_t from) { return scriptCommand(t, from, "_"); }

// The minus is optional, but at least one digit is required, so "^-" does not match. The
// expression has \d here where the other number matchers have [0-9], hence the separate digit
// test.
M mSupMinusOne(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("^")) return std::nullopt;
    const size_t gb = c.i;
    c.consume("-");
    size_t n = 0;
    while (!c.atEnd() && chemtext::isDecimalDigit(c.cur())) {
        c.advance();
        ++n;
    }
    if (n == 0) return std::nullopt;
    return grouped(c, gb, c.i);
}

M mSub9(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("_")) return std::nullopt;
    const size_t gb = c.i;
    // The signed number is tried on a copy, because a sign counts as part of a number only if
    // digits follow. "_-2" captures "-2"; in "_-x" the copy is dropped and the single-scalar
    // choice below captures just "-".
    C signed_ = c;
    if (curIn(signed_, U"+-")) signed_.advance();
    if (skipWhile(signed_, digitPred) > 0) return grouped(signed_, gb, signed_.i);
    if (c.atEnd() || c.cur() == '\\') return std::nullopt;
    c.advance();
    return grouped(c, gb, c.i);
}

M mScriptPair(std::string_view t, size_t from) {
    C c(t, from);
    if (c.atEnd()) return std::nullopt;
    const char32_t x = c.cur();
    if (x != '^' && x != '_') return std::nullopt;
    // The next scalar is read before the cursor moves, and it is only looked at: in "^_" the match
    // is the "^" alone, and the "_" is left for whatever is matched next.
    auto n = c.peek(1);
    c.advance();
    if (x == '^' && n && *n == '_') return whole(c);
    if (x == '_' && n && *n == '^') return whole(c);
    // A mark with no opposite mark after it matches only as the last scalar, or just before a
    // final line terminator.
    return c.atDollar() ? whole(c) : std::nullopt;
}

// Accepts one to three lower-case letters in parentheses inside "_{...}". For "_{(aq)}" the group
// is [2, 6), which is "(aq)" with its parentheses, while the match runs to 7 and so includes the
// closing brace. Four letters fail, since the ")" is then not where the loop stops.
M mSubStateOfAggregation(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("_{")) return std::nullopt;
    const size_t gb = c.i;
    if (!c.consume("(")) return std::nullopt;
    size_t n = 0;
    while (n < 3 && !c.atEnd() && isLower(c.cur())) {
        c.advance();
        ++n;
    }
    if (n == 0 || !c.consume(")")) return std::nullopt;
    const size_t ge = c.i;
    if (!c.consume("}")) return std::nullopt;
    return grouped(c, gb, ge);
}

M mMinusEnd(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("-")) return std::nullopt;
    // The match is the "-" alone. This copy keeps its end, because the tests below are lookahead
    // and the last of them moves c through "(aq)".
    const C at = c;
    if (c.atEnd()) return whole(at);
    const char32_t x = c.cur();
    if (isSpace(x) || x == '_' || x == '}' || x == ',' || x == ';' || x == ']' || x == '/') return whole(at);
    if (c.atDollar()) return whole(at);
    // Only a complete parenthesis of lower-case letters counts: "-(aq)" gives "-", and "-(2)"
    // gives no match. A failure part way leaves c moved, which does no harm because the function
    // then returns none.
    if (c.consume("(") && skipWhile(c, lowerPred) > 0 && c.consume(")")) return whole(at);
    return std::nullopt;
}

// Matches only the "-" before an orbital letter. The letter must be s, p or d, or the pair "sp",
// and must be followed by the end or a closing scalar: "-p)" and "-sp" match, "-pd" does not.
M mOrbitalOverlap(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("-")) return std::nullopt;
    const C at = c;
    if (!curIn(c, U"spd")) return std::nullopt;
    const char32_t x = c.cur();
    C after = c;
    after.advance();
    if (endOrClass(after)) return whole(at);
    if (x == 's' && after.consume("p") && endOrClass(after)) return whole(at);
    return std::nullopt;
}

M mOperator(std::string_view t, size_t from) {
    C c(t, from);
    // "+" is the one operator accepted whatever follows it. The others need white space, the end
    // or a possibly negative number after them, so "=5" matches and "=x" does not.
    if (c.consume("+")) return whole(c);
    if (curIn(c, U"-=<>")) {
        C after = c;
        after.advance();
        if (look(after)) return whole(after);
    }
    // "<<" and ">>" get here because look fails on the second "<" or ">" when the one-character
    // form is tried. A fresh cursor is used for the literals so that a failed try leaves nothing
    // behind.
    for (std::string_view lit : {"<<", ">>", "\\approx", "$\\approx$"}) {
        C d(t, from);
        if (d.consume(lit) && look(d)) return whole(d);
    }
    return std::nullopt;
}

M mArrowUpDown(std::string_view t, size_t from) {
    // No literal here is the start of another, so at most one can fit and their order does not
    // affect the result. The scalar after it is checked but not matched: "v " gives "v", and "^2"
    // gives none.
    for (std::string_view lit : {"v", "(v)", "^", "(^)"}) {
        C c(t, from);
        if (c.consume(lit) && endOrClass(c)) return whole(c);
    }
    return std::nullopt;
}

M mCa(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("\\ca")) return std::nullopt;
    // With white space after it the command is complete, and that space joins the match. Without
    // any, the next scalar must not be a letter, so "\cap" is not taken for "\ca".
    if (c.skipSpaces() > 0) return whole(c);
    if (c.atEnd() || !isAsciiLetter(c.cur())) return whole(c);
    return std::nullopt;
}

M mCommand(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("\\")) return std::nullopt;
    if (skipWhile(c, letterPred) > 0) {
        c.skipSpaces();
        return whole(c);
    }
    // A backslash without letters matches only with one of these five escaped characters, and then
    // no white space after it is taken.
    if (!curIn(c, U"_&{}%")) return std::nullopt;
    c.advance();
    return whole(c);
}

M mOrbital(std::string_view t, size_t from) {
    auto endCond = [](const C& c) { return c.atEnd() || !isAsciiLetter(c.cur()); };
    auto digitsExactly = [](C& c, int n) {
        for (int k = 0; k < n; ++k) {
            if (c.atEnd() || !isDigit(c.cur())) return false;
            c.advance();
        }
        return true;
    };
    // A single orbital letter needs one or two digits before it, with two tried first. "2sp" fails
    // here because "p" follows the "s", and is then found by the second loop, where the digits may
    // also be absent.
    for (int n : {2, 1}) {
        C c(t, from);
        if (!digitsExactly(c, n) || !curIn(c, U"spdfgh")) continue;
        c.advance();
        if (endCond(c)) return whole(c);
    }
    for (int n : {2, 1, 0}) {
        C c(t, from);
        if (!digitsExactly(c, n) || !c.consume("sp")) continue;
        // Only a letter blocks the end, so "sp3" matches as "sp" and leaves the digit.
        if (endCond(c)) return whole(c);
    }
    return std::nullopt;
}

/// "\pm\s*0$" and "$\pm$\s*0$".
M pmZero(std::string_view t, size_t from, size_t at) {
    for (std::string_view lit : {"\\pm", "$\\pm$"}) {
        C c(t, from);
        // The scan begins at at, while the match is still reported from from, the start that the
        // cursor was built with.
        c.i = at;
        if (!c.consume(lit)) continue;
        c.skipSpaces();
        if (c.consume("0") && c.atDollar()) return whole(c);
    }
    return std::nullopt;
}

M mOxidation(std::string_view t, size_t from) {
    C c(t, from);
    if (curIn(c, U"+-")) {
        C d = c;
        d.advance();
        // The sign is required, and the numeral is any run of I, V and X; their order is not
        // checked. The run has to reach the end of the text, so "+II" matches and "+IIa" does not.
        if (skipWhile(d, isRoman) > 0 && d.atDollar()) return whole(d);
    }
    return pmZero(t, from, from);
}

M mDOxidation(std::string_view t, size_t from) {
    C base(t, from);
    // The sign is tried as taken first and then as skipped, and the single space below likewise,
    // the order in which greedy optional parts are tried. "II", "+II" and "+ II" match; two spaces
    // before the numeral do not, since at most one is passed.
    std::array<C, 2> signs{base, base};
    size_t nSigns = 0;
    if (curIn(base, U"+-")) {
        signs[0].advance();
        nSigns = 2;
    } else {
        nSigns = 1;
    }
    for (size_t s = 0; s < nSigns; ++s) {
        const C afterSign = signs[s];
        std::array<C, 2> spaces{afterSign, afterSign};
        size_t nSpaces = 1;
        if (!afterSign.atEnd() && isSpace(afterSign.cur())) {
            spaces[0].advance();
            nSpaces = 2;
        }
        for (size_t w = 0; w < nSpaces; ++w) {
            C c = spaces[w];
            if (skipWhile(c, isRoman) > 0 && c.atDollar()) return whole(c);
        }
    }
    return pmZero(t, from, from);
}

/// "[0-9]+|\$[a-z]\$|[a-z]" at the cursor.
bool fractionNumerator(C& c) {
    // A false result can leave the cursor past a "$" or a letter, so callers either give up the
    // whole match or pass a copy.
    if (skipWhile(c, digitPred) > 0) return true;
    if (curIs(c, '$')) {
        c.advance();
        if (!curIn(c, U"abcdefghijklmnopqrstuvwxyz")) return false;
        c.advance();
        return c.consume("$");
    }
    if (!c.atEnd() && isLower(c.cur())) {
        c.advance();
        return true;
    }
    return false;
}

/// The numerator, "/", the denominator and the optional unit of a fraction; records the groups.
bool fractionBody(C& c, ChemRange groups[3], bool& hasUnit) {
    // Each group is recorded as offsets into the text. "3/2n" gives [0, 1), [2, 3) and [3, 4); for
    // "3/2" the third range is empty and hasUnit stays false, which is how a caller tells a
    // missing unit from a present one.
    groups[0].begin = c.i;
    if (!fractionNumerator(c)) return false;
    groups[0].end = c.i;
    if (!c.consume("/")) return false;
    groups[1].begin = c.i;
    if (skipWhile(c, digitPred) == 0) return false;
    groups[1].end = c.i;
    hasUnit = false;
    groups[2].begin = c.i;
    if (curIs(c, '$')) {
        c.advance();
        if (c.atEnd() || !isLower(c.cur())) return false;
        c.advance();
        if (!c.consume("$")) return false;
        hasUnit = true;
    } else if (!c.atEnd() && isLower(c.cur())) {
        c.advance();
        hasUnit = true;
    }
    groups[2].end = c.i;
    // Nothing may follow the fraction, so "1/2 H" fails even though "1/2" was read.
    return c.atDollar();
}

M mHalf(std::string_view t, size_t from) {
    C c(t, from);
    // The sign is passed before fractionBody runs and no groups are returned; mHalfGroups accepts
    // no sign and returns the parts.
    if (curIn(c, U"+-")) c.advance();
    ChemRange g[3];
    bool unit = false;
    return fractionBody(c, g, unit) ? whole(c) : std::nullopt;
}

M mKvLetters(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.atEnd() && c.cur() >= 'A' && c.cur() <= 'Z') {
        c.advance();
        // At most two lower-case letters follow the capital. The comma that must come next is only
        // looked at, so "Kv," gives "Kv", and a third lower-case letter makes it no match.
        for (int k = 0; k < 2 && !c.atEnd() && isLower(c.cur()); ++k) c.advance();
        return curIs(c, ',') ? whole(c) : std::nullopt;
    }
    if (curIs(c, 'i')) {
        c.advance();
        return curIs(c, ',') ? whole(c) : std::nullopt;
    }
    return std::nullopt;
}

M mAggOpen(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("(")) return std::nullopt;
    size_t n = 0;
    while (n < 3 && !c.atEnd() && isLower(c.cur())) {
        c.advance();
        ++n;
    }
    // The scalar after the letters is a lookahead: "(aq)" and "(aq," both give "(aq", with the ")"
    // or "," left in place.
    if (n == 0 || !curIn(c, U"),")) return std::nullopt;
    return whole(c);
}

M mSoaAlt(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("(")) return std::nullopt;
    // At most one white-space scalar is passed after "\ca", so "(\ca $c$)" matches and the same
    // text with two spaces does not.
    if (c.consume("\\ca") && !c.atEnd() && isSpace(c.cur())) c.advance();
    if (!c.consume("$") || !curIn(c, U"amothc")) return std::nullopt;
    c.advance();
    if (!c.consume("$") || !c.consume(")")) return std::nullopt;
    return whole(c);
}

// ---- Matchers for the expressions without a table entry ----

/// "^(?:([a-z])(?:$|[^a-zA-Z]))$".
M mOneLatin(std::string_view t, size_t from) {
    C c(t, from);
    if (c.atEnd() || !isLower(c.cur())) return std::nullopt;
    const size_t gb = c.i;
    c.advance();
    const size_t ge = c.i;
    // A letter on its own is tried first. Otherwise one more scalar that is not a letter may
    // follow, and must then be the last: "n" and "n." both capture "n", while "nm" and "n.." fail.
    if (c.atDollar()) return grouped(c, gb, ge);
    if (c.atEnd() || isAsciiLetter(c.cur())) return std::nullopt;
    c.advance();
    return c.atDollar() ? grouped(c, gb, ge) : std::nullopt;
}

/// "^\$(?:([a-z])(?:$|[^a-zA-Z]))\$$".
M mOneLatinDollars(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("$") || c.atEnd() || !isLower(c.cur())) return std::nullopt;
    const size_t gb = c.i;
    c.advance();
    const size_t ge = c.i;
    // The empty alternative ("$") is followed by a literal "$", which cannot stand at "$".
    if (c.atEnd() || isAsciiLetter(c.cur())) return std::nullopt;
    c.advance();
    if (!c.consume("$")) return std::nullopt;
    return c.atDollar() ? grouped(c, gb, ge) : std::nullopt;
}

/// "(?:\s+|\{\}|(?![a-zA-Z]))$" from the cursor: where the match ends, or none.
std::optional<size_t> greekEnding(const C& at) {
    {
        // \s+ then "$": "$" holds only at the end of the text or before a final terminator,
        // so the run's end and a final terminator inside the run are the only candidates.
        C c = at;
        if (c.skipSpaces() > 0) {
            if (c.atDollar()) return c.i;
            C probe = at;
            probe.advance();
            while (probe.i < c.i) {
                if (probe.atDollar()) return probe.i;
                probe.advance();
            }
        }
    }
    {
        C c = at;
        if (c.consume("{}") && c.atDollar()) return c.i;
    }
    // This is the empty choice: it takes nothing, needs a non-letter or the end next, and still
    // has to stand at the end of the text.
    if (!at.atEnd() && isAsciiLetter(at.cur())) return std::nullopt;
    if (at.atDollar()) return at.i;
    return std::nullopt;
}

/// An optional "$", then the ending.
std::optional<size_t> dollarThenEnding(const C& at) {
    // The "$" is taken if present, and if no ending follows it the ending is tried again with the
    // "$" left unread, as a greedy optional part would do.
    C d = at;
    if (d.consume("$"))
        if (auto e = greekEnding(d)) return e;
    return greekEnding(at);
}

/// "^(?:\$?[α-ω]\$?|\$?\\(?:alpha|…|omega)\s*\$?)(?:\s+|\{\}|(?![a-zA-Z]))$".
M mOneGreek(std::string_view t, size_t from) {
    // The leading "$" is tried as taken and then as absent. In neither loop does it have to be
    // paired with a closing one, so "$α" matches as well as "$α$".
    for (int dollar = 1; dollar >= 0; --dollar) {
        C c(t, from);
        if (dollar && !c.consume("$")) continue;
        if (!c.atEnd() && c.cur() >= 0x3B1 && c.cur() <= 0x3C9) {
            c.advance();
            if (auto e = dollarThenEnding(c)) return ChemMatch{{from, *e}, {}};
        }
    }
    for (int dollar = 1; dollar >= 0; --dollar) {
        C c(t, from);
        if (dollar && !c.consume("$")) continue;
        if (!c.consume("\\")) continue;
        const size_t s = c.i;
        skipWhile(c, letterPred);
        // The name is the whole run of letters after the backslash, so "\alphax" is refused rather
        // than read as "\alpha" and a rest. Capitalised names such as "\Gamma" are refused here
        // too.
        if (!isGreekName(t.substr(s, c.i - s), true)) continue;
        // \s* takes the whole white-space run first; a shorter split leaves white space
        // before the ending, which only its "\s+" alternative can take, as from the name's end.
        C run = c;
        const bool anySpace = run.skipSpaces() > 0;
        if (auto e = dollarThenEnding(run)) return ChemMatch{{from, *e}, {}};
        if (anySpace)
            if (auto e = greekEnding(c)) return ChemMatch{{from, *e}, {}};
    }
    return std::nullopt;
}

/// "(\+\-|\+\/\-|\+|\-|\\pm\s?)": the candidate ends in the order the alternatives are tried.
std::vector<size_t> signEnds(std::string_view t, size_t from) {
    std::vector<size_t> out;
    // The longer signs come before "+", so for "+-3" at position 0 the ends are 2 and then 1. An
    // empty list means that there is no sign.
    for (std::string_view lit : {"+-", "+/-", "+", "-"}) {
        C c(t, from);
        if (c.consume(lit)) out.push_back(c.i);
    }
    C c(t, from);
    if (c.consume("\\pm")) {
        // The form with one white-space scalar is listed before the bare "\pm", so the first entry
        // includes the space when there is one.
        if (!c.atEnd() && isSpace(c.cur())) {
            C d = c;
            d.advance();
            out.push_back(d.i);
        }
        out.push_back(c.i);
    }
    return out;
}

/// "[0-9]+(?:[,.][0-9]+)?|[0-9]*(?:\.[0-9]+)": a mantissa at the cursor; false when none.
bool mantissa(C& c) {
    // A false result leaves the cursor where it was, since both the digit run and the fraction
    // then take nothing. mNegPow relies on a number being allowed to be absent.
    const size_t run = skipWhile(c, digitPred);
    auto fraction = [&](std::u32string_view seps) {
        if (!curIn(c, seps)) return false;
        auto n = c.peek(1);
        if (!n || !isDigit(*n)) return false;
        c.advance();
        skipWhile(c, digitPred);
        return true;
    };
    if (run > 0) {
        fraction(U",.");
        return true;
    }
    return fraction(U".");
}

/// "[+\-]?[0-9]+|\{[+\-]?[0-9]+\}" at the cursor.
bool exponent(C& c) {
    // The caller's cursor is set only on success. An opening brace demands its closing one: "{-3}"
    // and "-3" are accepted, "{-3" is not.
    C d = c;
    const bool brace = d.consume("{");
    if (curIn(d, U"+-")) d.advance();
    if (skipWhile(d, digitPred) == 0) return false;
    if (brace && !d.consume("}")) return false;
    c = d;
    return true;
}

ChemMatch withGroups(size_t from, size_t to, std::initializer_list<std::optional<ChemRange>> groups) {
    // A group that took no part stays in the list as an empty optional, so the later groups keep
    // their numbers.
    return ChemMatch{{from, to}, std::vector<std::optional<ChemRange>>(groups)};
}

/// reNegPow: sign, number (possibly empty), "^", exponent.
M mNegPow(std::string_view t, size_t from) {
    // Matches the number, "^" and exponent from the end of one candidate sign. In "+-10^{-3}" the
    // sign is [0, 2), the number [2, 4) and the exponent [5, 9), braces included. In "^2" the
    // number is an empty range rather than an absent group.
    auto rest = [&](size_t at, std::optional<ChemRange> g1) -> M {
        C c(t, from);
        c.i = at;
        const size_t gb = c.i;
        // The number: digits with an optional fraction, or empty with an optional ".digits".
        if (!mantissa(c)) c.i = gb;
        const ChemRange g2{gb, c.i};
        if (!c.consume("^")) return std::nullopt;
        const size_t eb = c.i;
        if (!exponent(c)) return std::nullopt;
        return withGroups(from, c.i, {g1, g2, ChemRange{eb, c.i}});
    };
    for (size_t end : signEnds(t, from))
        if (auto m = rest(end, ChemRange{from, end})) return m;
    // The form without a sign is tried last, and its first group is then absent.
    return rest(from, std::nullopt);
}

/// reSci: every part optional, so the first choice of each part stands.
M mSci(std::string_view t, size_t from) {
    C c(t, from);
    std::optional<ChemRange> g[6];
    auto ends = signEnds(t, from);
    if (!ends.empty()) {
        // Only the first candidate is needed: everything after the sign is optional, so no later
        // part can fail and force a shorter sign.
        g[0] = ChemRange{from, ends.front()};
        c.i = ends.front();
    }
    {
        C d = c;
        if (mantissa(d)) {
            g[1] = ChemRange{c.i, d.i};
            c = d;
        }
    }
    {
        C d = c;
        const size_t b = d.i;
        // The parenthesised number is kept only when complete, and its group includes the
        // parentheses: in "1.5(2)" it is [3, 6).
        if (d.consume("(") && mantissa(d) && d.consume(")")) {
            g[2] = ChemRange{b, d.i};
            c = d;
        }
    }
    {
        C d = c;
        const size_t b = d.i;
        bool ok = false;
        std::optional<ChemRange> mult;
        if (curIn(d, U"eE")) {
            d.advance();
            ok = true;
        }
        C e = d;
        const size_t eb = e.i;
        // An "e" or "E" without an exponent is given back, so "2e" matches only "2". In "1.5e-3"
        // the marker group is [3, 4) and the exponent group [4, 6).
        if (ok && exponent(e)) {
            g[3] = ChemRange{b, d.i};
            g[5] = ChemRange{eb, e.i};
            c = e;
        } else {
            C f = c;
            // The power-of-ten group starts at b, before this white space, while the sign group
            // starts after it. For "2 x 10^5" group 3 is [1, 7), the multiplication sign [2, 3)
            // and the exponent [7, 8).
            f.skipSpaces();
            const size_t mb = f.i;
            bool sign = false;
            for (std::string_view lit : {"*", "x", "\\times", "\u00D7"})
                if (f.consume(lit)) {
                    sign = true;
                    break;
                }
            if (sign) {
                mult = ChemRange{mb, f.i};
                f.skipSpaces();
                if (f.consume("10^")) {
                    const size_t xe = f.i;
                    C h = f;
                    // c moves on only when the exponent is complete; "2 x 10^" therefore falls
                    // back to "2", with the last three groups absent.
                    if (exponent(h)) {
                        g[3] = ChemRange{b, xe};
                        g[4] = mult;
                        g[5] = ChemRange{xe, h.i};
                        c = h;
                    }
                }
            }
        }
    }
    // All parts are optional, so a text that offers none of them would give an empty match; it is
    // reported as no match instead.
    if (c.i == from) return std::nullopt;
    return withGroups(from, c.i, {g[0], g[1], g[2], g[3], g[4], g[5]});
}

/// reAmountMain.
M mAmount(std::string_view t, size_t from) {
    // The cursor is taken by value, so this lookahead never moves the caller's.
    auto upperAhead = [](C c) {
        c.skipSpaces();
        return !c.atEnd() && c.cur() >= 'A' && c.cur() <= 'Z';
    };
    auto number = [&](C& c) -> bool {
        {  // "(" sign? digits "/" digits ")"
            C d = c;
            if (d.consume("(")) {
                if (curIn(d, U"+-")) d.advance();
                if (skipWhile(d, digitPred) > 0 && d.consume("/") && skipWhile(d, digitPred) > 0 && d.consume(")")) {
                    c = d;
                    return true;
                }
            }
        }
        C s = c;
        if (curIn(s, U"+-")) s.advance();
        {  // sign? (digits | $x$ | x) "/" digits
            C d = s;
            // The fraction is tried before the decimal and the plain digits: with the digits
            // first, "1/2" would end after "1".
            if (fractionNumerator(d) && d.consume("/") && skipWhile(d, digitPred) > 0) {
                c = d;
                return true;
            }
        }
        {  // sign? digits [.,] digits
            C d = s;
            if (skipWhile(d, digitPred) > 0 && curIn(d, U".,")) {
                d.advance();
                if (skipWhile(d, digitPred) > 0) {
                    c = d;
                    return true;
                }
            }
        }
        {  // sign? "." digits
            C d = s;
            if (d.consume(".") && skipWhile(d, digitPred) > 0) {
                c = d;
                return true;
            }
        }
        C d = s;  // sign? digits
        if (skipWhile(d, digitPred) > 0) {
            c = d;
            return true;
        }
        return false;
    };
    C c(t, from);
    if (number(c)) {
        // A lower-case letter joins the number only when a capital follows it, with or without
        // white space between: "2nH" gives "2n", while "2nm" gives "2".
        if (!c.atEnd() && isLower(c.cur())) {
            C d = c;
            d.advance();
            if (upperAhead(d)) c = d;
        }
        return whole(c);
    }
    {
        C d(t, from);
        if (curIn(d, U"+-")) d.advance();
        // Without a number, a letter counts as an amount under the same condition, so "nH" gives
        // "n" and "nm" gives nothing here.
        if (!d.atEnd() && isLower(d.cur())) {
            d.advance();
            if (upperAhead(d)) return whole(d);
        }
    }
    C p(t, from);
    // A "+" alone is accepted unless white space follows it; at the end of the text it matches.
    if (p.consume("+") && (p.atEnd() || !isSpace(p.cur()))) return whole(p);
    return std::nullopt;
}

/// reAmountDollar, over a whole "$...$" text.
M mAmountDollar(std::string_view t, size_t from) {
    C c(t, from);
    if (!c.consume("$")) return std::nullopt;
    // Closing needs both the "$" and the end of the text after it. The cursor is a copy, so the
    // callers below can test several positions in turn.
    auto closes = [](C d) { return d.consume("$") && d.atDollar() ? std::optional<size_t>(d.i) : std::nullopt; };
    {
        C d = c;
        if (d.consume("+") || d.consume("-"))
            if (auto e = closes(d)) return ChemMatch{{from, *e}, {}};
    }
    // \(? [+-]? (D*[a-z]?[+-])? D* [a-z] ([+-]D*[a-z]?)? \)?
    auto core = [&](C d) -> std::optional<size_t> {
        // The letter after the digits is required, so "$12$" is no match.
        skipWhile(d, digitPred);
        if (d.atEnd() || !isLower(d.cur())) return std::nullopt;
        d.advance();
        {
            C s = d;
            if (curIn(s, U"+-")) {
                // The optional tail, such as "+1" or "-2m". For "$(n+1)$" the tail brings s to 5,
                // r passes the ")" to 6, and the match ends at 7, after the "$".
                s.advance();
                skipWhile(s, digitPred);
                if (!s.atEnd() && isLower(s.cur())) s.advance();
                C r = s;
                // The result is not needed: without a ")" r simply stays where it was. The opening
                // and closing parentheses are optional independently, so their balance is not
                // checked.
                r.consume(")");
                if (auto e = closes(r)) return e;
                if (auto e = closes(s)) return e;
            }
        }
        C r = d;
        r.consume(")");
        if (auto e = closes(r)) return e;
        return closes(d);
    };
    for (int paren = 1; paren >= 0; --paren) {
        C d = c;
        if (paren && !d.consume("(")) continue;
        for (int sign = 1; sign >= 0; --sign) {
            C e = d;
            if (sign) {
                if (!curIn(e, U"+-")) continue;
                e.advance();
            }
            // The optional prefix: D* [a-z]? [+-] (only the longest digit run can reach [+-]).
            C f = e;
            // The prefix lets a term stand before the one with the required letter. In "$2-n$" the
            // prefix is "2-" and core then reads "n"; in "$n+1$" core fails on "1$" after the
            // prefix "n+", and the call without a prefix matches instead.
            skipWhile(f, digitPred);
            for (int letter = 1; letter >= 0; --letter) {
                C g = f;
                if (letter) {
                    if (g.atEnd() || !isLower(g.cur())) continue;
                    g.advance();
                }
                if (!curIn(g, U"+-")) continue;
                g.advance();
                if (auto end = core(g)) return ChemMatch{{from, *end}, {}};
            }
            if (auto end = core(e)) return ChemMatch{{from, *end}, {}};
        }
    }
    return std::nullopt;
}

// Only the plain space counts here, not the other white space that isSpace may accept.
bool isFormulaChar(char32_t x) {
    return isDigit(x) || x == ' ' || x == '+' || x == '-' || x == ',' || x == '.' || x == '(' || x == ')';
}

/// reFormulaMain.
M mFormula(std::string_view t, size_t from) {
    C c(t, from);
    // A letter at the start ends the match at once, since the single-letter choice comes first in
    // the expression: "n+1" gives "n".
    if (!c.atEnd() && isLower(c.cur())) {
        c.advance();
        return whole(c);
    }
    bool any = false;
    for (;;) {
        C d = c;
        // A pass needs at least one formula character and then a letter, and c moves only when
        // both are there. For "2(n+1)" the first pass takes "2(n", the second finds no letter
        // after "+1)" and stops, and the run after the loop takes that rest. "12" has no letter
        // and does not match.
        if (skipWhile(d, isFormulaChar) == 0 || d.atEnd() || !isLower(d.cur())) break;
        d.advance();
        c = d;
        any = true;
    }
    if (!any) return std::nullopt;
    skipWhile(c, isFormulaChar);
    return whole(c);
}

/// reHalf: numerator, denominator and optional unit as three groups.
M mHalfGroups(std::string_view t, size_t from) {
    C c(t, from);
    ChemRange g[3];
    bool unit = false;
    if (!fractionBody(c, g, unit)) return std::nullopt;
    // A missing unit is passed on as an absent group, not as the empty range that fractionBody
    // leaves.
    return withGroups(from, c.i, {g[0], g[1], unit ? std::optional<ChemRange>(g[2]) : std::nullopt});
}

} // namespace

// The cursor must already be past the backslash. A failed call may leave it moved over the
// letters, so a caller that goes on afterwards needs a copy.
bool greekTail(ChemCursor& c) {
    if (c.atEnd()) return false;
    const size_t s = c.i;
    skipWhile(c, letterPred);
    // Comparing the whole letter run does the work of the expression's "no letter follows" test:
    // "\pix" is not read as "\pi".
    if (c.i == s || !isGreekName(c.sc.substr(s, c.i - s), false)) return false;
    // White space and "{}" are alternatives, white space first: "\pi{}" is taken whole, while in
    // "\pi {}" the braces remain.
    if (c.skipSpaces() > 0) return true;
    c.consume("{}");
    return true;
}

// A matcher is found by the exact text of its expression, so a change to an expression needs the
// same change in its key, and a change in meaning needs one in its function too. The keys are
// views of string literals, which live for the whole run of the program.
void addCompound(std::unordered_map<std::string_view, ChemHandMatcher>& m) {
    m[R"~(^(?:[a-zA-Z\u03B1-\u03C9\u0391-\u03A9?@]|(?:\\(?:alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa|lambda|mu|nu|xi|omicron|pi|rho|sigma|tau|upsilon|phi|chi|psi|omega|Gamma|Delta|Theta|Lambda|Xi|Pi|Sigma|Upsilon|Phi|Psi|Omega)(?:\s+|\{\}|(?![a-zA-Z]))))+)~"] = mLetters;
    m[R"~(^\\(?:alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa|lambda|mu|nu|xi|omicron|pi|rho|sigma|tau|upsilon|phi|chi|psi|omega|Gamma|Delta|Theta|Lambda|Xi|Pi|Sigma|Upsilon|Phi|Psi|Omega)(?:\s+|\{\}|(?![a-zA-Z])))~"] = mGreek;
    m[R"~(^[+\-]?(?:[0-9]+(?:[,.][0-9]+)?|[0-9]*(?:\.[0-9]+)))~"] = mNumber;
    m[R"~(^[+\-]?[0-9]+(?:[.,][0-9]+)?)~"] = mNumberNoMissingZero;
    m[R"~(^\^([0-9]+|[^\\_]))~"] = mSupA;
    m[R"~(^\^(\\[a-zA-Z]+)\s*)~"] = mSupCommand;
    m[R"~(^\^(-?\d+))~"] = mSupMinusOne;
    m[R"~(^_([+\-]?[0-9]+|[^\\]))~"] = mSub9;
    m[R"~(^_(\\[a-zA-Z]+)\s*)~"] = mSubCommand;
    m[R"~(^(?:\^(?=_)|\_(?=\^)|[\^_]$))~"] = mScriptPair;
    m[R"~(^_\{(\([a-z]{1,3}\))\})~"] = mSubStateOfAggregation;
    m[R"~(^-(?=[\s_},;\]/]|$|\([a-z]+\)))~"] = mMinusEnd;
    m[R"~(^-(?=(?:[spd]|sp)(?:$|[\s,;\)\]\}])))~"] = mOrbitalOverlap;
    m[R"~(^(?:\+|(?:[\-=<>]|<<|>>|\\approx|\$\\approx\$)(?=\s|$|-?[0-9])))~"] = mOperator;
    m[R"~(^(?:v|\(v\)|\^|\(\^\))(?=$|[\s,;\)\]\}]))~"] = mArrowUpDown;
    m[R"~(^\\ca(?:\s+|(?![a-zA-Z])))~"] = mCa;
    m[R"~(^(?:\\[a-zA-Z]+\s*|\\[_&{}%]))~"] = mCommand;
    m[R"~(^(?:[0-9]{1,2}[spdfgh]|[0-9]{0,2}sp)(?=$|[^a-zA-Z]))~"] = mOrbital;
    m[R"~(^(?:[+-][IVX]+|\\pm\s*0|\$\\pm\$\s*0)$)~"] = mOxidation;
    m[R"~(^(?:[+-]?\s?[IVX]+|\\pm\s*0|\$\\pm\$\s*0)$)~"] = mDOxidation;
    m[R"~(^[+\-]?(?:[0-9]+|\$[a-z]\$|[a-z])\/[0-9]+(?:\$[a-z]\$|[a-z])?$)~"] = mHalf;
    m[R"~(^(?:[A-Z][a-z]{0,2}|i)(?=,))~"] = mKvLetters;
    m[R"~(^\([a-z]{1,3}(?=[\),]))~"] = mAggOpen;
    m[R"~(^(?:\((?:\\ca\s?)?\$[amothc]\$\)))~"] = mSoaAlt;
}

void addExtra(std::unordered_map<std::string_view, ChemHandMatcher>& m) {
    m[R"~(^(?:([a-z])(?:$|[^a-zA-Z]))$)~"] = mOneLatin;
    m[R"~(^\$(?:([a-z])(?:$|[^a-zA-Z]))\$$)~"] = mOneLatinDollars;
    m[R"~(^(?:\$?[\u03B1-\u03C9]\$?|\$?\\(?:alpha|beta|gamma|delta|epsilon|zeta|eta|theta|iota|kappa|lambda|mu|nu|xi|omicron|pi|rho|sigma|tau|upsilon|phi|chi|psi|omega)\s*\$?)(?:\s+|\{\}|(?![a-zA-Z]))$)~"] = mOneGreek;
    m[R"~(^(\+\-|\+\/\-|\+|\-|\\pm\s?)?([0-9]+(?:[,.][0-9]+)?|[0-9]*(?:\.[0-9]+)?)\^([+\-]?[0-9]+|\{[+\-]?[0-9]+\}))~"] = mNegPow;
    m["^(\\+\\-|\\+\\/\\-|\\+|\\-|\\\\pm\\s?)?([0-9]+(?:[,.][0-9]+)?|[0-9]*(?:\\.[0-9]+))?(\\((?:[0-9]+(?:[,.][0-9]+)?|[0-9]*(?:\\.[0-9]+))\\))?(?:([eE]|\\s*(\\*|x|\\\\times|\u00D7)\\s*10\\^)([+\\-]?[0-9]+|\\{[+\\-]?[0-9]+\\}))?"] = mSci;
    m[R"~(^(?:(?:(?:\([+\-]?[0-9]+\/[0-9]+\)|[+\-]?(?:[0-9]+|\$[a-z]\$|[a-z])\/[0-9]+|[+\-]?[0-9]+[.,][0-9]+|[+\-]?\.[0-9]+|[+\-]?[0-9]+)(?:[a-z](?=\s*[A-Z]))?)|[+\-]?[a-z](?=\s*[A-Z])|\+(?!\s)))~"] = mAmount;
    m[R"~(^\$(?:\(?[+\-]?(?:[0-9]*[a-z]?[+\-])?[0-9]*[a-z](?:[+\-][0-9]*[a-z]?)?\)?|\+|-)\$$)~"] = mAmountDollar;
    m[R"~(^(?:[a-z]|(?:[0-9\ \+\-\,\.\(\)]+[a-z])+[0-9\ \+\-\,\.\(\)]*|(?:[a-z][0-9\ \+\-\,\.\(\)]+)+[a-z]?))~"] = mFormula;
    m[R"~(^([0-9]+|\$[a-z]\$|[a-z])\/([0-9]+)(\$[a-z]\$|[a-z])?$)~"] = mHalfGroups;
}

} // namespace vandrel::ChemHandMatchers
