/*
 * Matches the fixed expressions of the chemistry notation with small hand-written functions
 * instead of a regex engine. A matcher puts a cursor at the given byte offset, steps over decoded
 * scalars and returns the matched range, with a group where needed, or nothing. The tables map the
 * exact text of an expression to its function; they are built on first use and searched through
 * lookup. Scalars passed by advance are added to the work count of the thread.
 */
#include "Vandrel/Chemistry/ChemHandMatchers.h"

#include "Vandrel/Chemistry/ChemBudget.h"
#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Chemistry/ChemText.h"


namespace vandrel {

using chemtext::decodeAt;
using chemtext::isAsciiLetter;
using chemtext::isDigit;
using chemtext::isLineTerminator;
using chemtext::isLower;

// The cursor must not be at the end; there is no check here, so test atEnd first.
char32_t ChemCursor::cur() const { return decodeAt(sc, i).cp; }

// Looks n scalars ahead, 0 being the current one, without moving the cursor or counting work. The
// walk goes scalar by scalar because their byte lengths differ.
std::optional<char32_t> ChemCursor::peek(size_t n) const {
    size_t k = i;
    for (size_t step = 0; step < n; ++step) {
        if (k >= end) return std::nullopt;
        k += decodeAt(sc, k).len;
    }
    if (k >= end) return std::nullopt;
    return decodeAt(sc, k).cp;
}

// Only notes the work, so a scan never throws halfway; the limit takes effect at the next charge,
// such as the one goMachine makes per transition. At the end this does nothing.
void ChemCursor::advance() {
    if (i < end) {
        i += decodeAt(sc, i).len;
        ChemBudget::note(1);
    }
}

// All or nothing: on a mismatch the cursor stays where it was. The length test comes first so that
// neither the first byte nor the comparison reads past the end.
bool ChemCursor::consume(std::string_view literal) {
    if (literal.empty()) return true;
    if (end - i < literal.size() || sc[i] != literal[0] || sc.compare(i, literal.size(), literal) != 0) return false;
    i += literal.size();
    return true;
}

// True at the end and also before one final line break. A closing "\r\n" counts as a single break:
// in "x\r\n" scanned from 0, offset 1 is accepted and offset 2, between the two characters, is
// not.
bool ChemCursor::atDollar() const {
    if (i >= end) return true;
    const auto s = decodeAt(sc, i);
    if (s.cp == 0x0A && i > start && sc[i - 1] == '\r') return false;
    if (s.cp == 0x0D && i + 1 < end && sc[i + 1] == '\n') return i + 2 == end;
    if (isLineTerminator(s.cp)) return i + s.len == end;
    return false;
}

// Returns the number of scalars skipped, which can be smaller than the number of bytes.
size_t ChemCursor::skipSpaces() {
    size_t n = 0;
    while (!atEnd() && chemtext::isSpace(cur())) {
        advance();
        ++n;
    }
    return n;
}

// For expressions written in the code itself: an unknown one stops the program, whereas the
// ChemData constructor throws for its table entries.
ChemRegex ChemRegex::fixed(std::string_view pattern) {
    ChemRegex r;
    r.pattern = std::string(pattern);
    r.hand = ChemHandMatchers::lookup(pattern);
    if (!r.hand) chemFatal("chem: no matcher for expression " + r.pattern);
    return r;
}

// An offset equal to the length is allowed, because expressions for the end of the text have to
// match there.
std::optional<ChemMatch> ChemRegex::match(std::string_view text, size_t from) const {
    if (from > text.size()) chemFatal("chem: match position beyond the text");
    return hand(text, from);
}

namespace ChemHandMatchers {

bool isSpace(char32_t c) { return chemtext::isSpace(c); }

namespace {

using M = std::optional<ChemMatch>;

// The range runs from the start offset to wherever the cursor stands now, so a matcher must stop
// the cursor exactly behind what it wants consumed.
M whole(const ChemCursor& c) { return ChemMatch{{c.start, c.i}, {}}; }
M grouped(const ChemCursor& c, size_t gb, size_t ge) { return ChemMatch{{c.start, c.i}, {ChemRange{gb, ge}}}; }

bool curIs(const ChemCursor& c, char32_t x) { return !c.atEnd() && c.cur() == x; }
bool curIn(const ChemCursor& c, std::u32string_view set) {
    return !c.atEnd() && set.find(c.cur()) != std::u32string_view::npos;
}

/// Takes one scalar of the set.
M one(std::string_view t, size_t from, std::u32string_view set) {
    ChemCursor c(t, from);
    if (!curIn(c, set)) return std::nullopt;
    c.advance();
    return whole(c);
}

// The match has zero length, even when a final line break still follows.
M mEmpty(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    return c.atDollar() ? whole(c) : std::nullopt;
}
M mSpace(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (c.atEnd() || !isSpace(c.cur())) return std::nullopt;
    c.advance();
    return whole(c);
}
M mSpaceDollar(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (c.atEnd() || !isSpace(c.cur())) return std::nullopt;
    c.advance();
    return c.atDollar() ? whole(c) : std::nullopt;
}
// The scalar after the blank is only inspected; the range covers the blank alone, so the letter,
// backslash or dollar is left for the next pattern.
M mSpaceA(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (c.atEnd() || !isSpace(c.cur())) return std::nullopt;
    c.advance();
    if (c.atEnd()) return std::nullopt;
    const char32_t n = c.cur();
    if ((n >= 'A' && n <= 'Z') || n == '\\' || n == '$') return whole(c);
    return std::nullopt;
}
bool isCloser(char32_t x) { return isSpace(x) || x == ')' || x == ',' || x == ';' || x == ']' || x == '}'; }
M mSoaRemainder(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    // Tested first, so a final line break gives an empty match and is not taken as a closing
    // blank.
    if (c.atDollar()) return grouped(c, from, from);
    if (c.atEnd() || !isCloser(c.cur())) return std::nullopt;
    c.advance();
    return grouped(c, from, c.i);
}
M mDot(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (c.atEnd() || isLineTerminator(c.cur())) return std::nullopt;
    c.advance();
    return whole(c);
}
M mAz(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (c.atEnd() || !isLower(c.cur())) return std::nullopt;
    c.advance();
    return whole(c);
}
M mX(std::string_view t, size_t from) { return one(t, from, U"x"); }
M letterDollar(std::string_view t, size_t from, char32_t x) {
    ChemCursor c(t, from);
    if (!curIs(c, x)) return std::nullopt;
    c.advance();
    return c.atDollar() ? whole(c) : std::nullopt;
}
M mXDollar(std::string_view t, size_t from) { return letterDollar(t, from, 'x'); }
M mIDollar(std::string_view t, size_t from) { return letterDollar(t, from, 'i'); }
// Takes the longest run but needs at least one scalar; a zero-length hit would let a transition
// fire without progress.
M run(std::string_view t, size_t from, bool (*pred)(char32_t)) {
    ChemCursor c(t, from);
    while (!c.atEnd() && pred(c.cur())) c.advance();
    return c.i > from ? whole(c) : std::nullopt;
}
M mDigits(std::string_view t, size_t from) { return run(t, from, [](char32_t x) { return isDigit(x); }); }
M mRoman(std::string_view t, size_t from) {
    return run(t, from, [](char32_t x) { return x == 'I' || x == 'V' || x == 'X'; });
}
M mComma(std::string_view t, size_t from) { return one(t, from, U",;"); }
M mPeriod(std::string_view t, size_t from) { return one(t, from, U"."); }
M mApos(std::string_view t, size_t from) { return one(t, from, U"'"); }
M mEqLtGt(std::string_view t, size_t from) { return one(t, from, U"=<>"); }
M mHash(std::string_view t, size_t from) { return one(t, from, U"#\u2261"); }
M mPlus(std::string_view t, size_t from) { return one(t, from, U"+"); }
M mMinus(std::string_view t, size_t from) { return one(t, from, U"-"); }
M mOthers(std::string_view t, size_t from) { return one(t, from, U"/~|"); }
M mCMT(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (!curIn(c, U"CMT")) return std::nullopt;
    c.advance();
    // The bracket is required but stays in the text.
    return curIs(c, '[') ? whole(c) : std::nullopt;
}
M mMinusDigit(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (!curIs(c, '-')) return std::nullopt;
    c.advance();
    // Only the minus is in the range: on "-5" it covers one byte and the digit remains.
    return (!c.atEnd() && isDigit(c.cur())) ? whole(c) : std::nullopt;
}
M mCommaSpace(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (!curIn(c, U",;")) return std::nullopt;
    c.advance();
    c.skipSpaces();
    return whole(c);
}
/// One scalar of the set as the group, then all white space.
M groupedOneThenSpace(std::string_view t, size_t from, std::u32string_view set) {
    // The group ends before the white space although the match includes it: "* 2" gives the group
    // 0 to 1 and the match 0 to 2.
    ChemCursor c(t, from);
    if (!curIn(c, set)) return std::nullopt;
    c.advance();
    const size_t ge = c.i;
    c.skipSpaces();
    return grouped(c, from, ge);
}
M mDotSpace(std::string_view t, size_t from) { return groupedOneThenSpace(t, from, U".\u22C5\u00B7\u2022"); }
M mStarSpace(std::string_view t, size_t from) { return groupedOneThenSpace(t, from, U"*"); }
M mEllipsis(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (!c.consume("...")) return std::nullopt;
    // Exactly three dots: with a fourth one following there is no match at all, not a match of the
    // first three.
    if (c.atEnd() || c.cur() != '.') return whole(c);
    return std::nullopt;
}
M mSpacedStarDot(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    c.skipSpaces();
    if (!curIn(c, U"*.")) return std::nullopt;
    c.advance();
    c.skipSpaces();
    return whole(c);
}
// Blanks on both sides are consumed but kept out of the group: " / " matches 0 to 3 with the group
// 1 to 2.
M spacedGroup(std::string_view t, size_t from, std::string_view lit) {
    ChemCursor c(t, from);
    c.skipSpaces();
    const size_t gb = c.i;
    if (!c.consume(lit)) return std::nullopt;
    const size_t ge = c.i;
    c.skipSpaces();
    return grouped(c, gb, ge);
}
// On "//" this takes just the first slash, so a transition list that tells the two apart has to
// try mDoubleSlash earlier.
M mSlash(std::string_view t, size_t from) { return spacedGroup(t, from, "/"); }
M mDoubleSlash(std::string_view t, size_t from) { return spacedGroup(t, from, "//"); }
/// The first literal of the list that the text begins with.
template <size_t N>
M firstLiteral(std::string_view t, size_t from, const std::string_view (&lits)[N]) {
    // The first hit wins, not the longest, so a literal must stand before any shorter one that it
    // begins with.
    for (auto lit : lits) {
        ChemCursor c(t, from);
        if (c.consume(lit)) return whole(c);
    }
    return std::nullopt;
}
M mOpenBracket(std::string_view t, size_t from) {
    static const std::string_view lits[] = {"\\{", "[", "("};
    return firstLiteral(t, from, lits);
}
M mCloseBracket(std::string_view t, size_t from) {
    static const std::string_view lits[] = {")", "]", "\\}"};
    return firstLiteral(t, from, lits);
}
M mEmptyBraces(std::string_view t, size_t from) {
    static const std::string_view lits[] = {"{}"};
    return firstLiteral(t, from, lits);
}
M mBeforeBrace(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    // Matches without consuming the brace, so the position does not move on such a hit.
    return curIs(c, '{') ? whole(c) : std::nullopt;
}
M mCmdBrace(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (!c.consume("\\")) return std::nullopt;
    const size_t s = c.i;
    while (!c.atEnd() && isAsciiLetter(c.cur())) c.advance();
    // At least one letter must stand between backslash and brace, and the brace is part of the
    // match: "\ce{" is taken whole, "\{" is refused.
    if (c.i == s || !c.consume("{")) return std::nullopt;
    return whole(c);
}
// Succeeds only if the parenthesis is all that is left: "(aq)" matches, "(aq) x" and "()" do not.
M mParenOnly(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (!c.consume("(")) return std::nullopt;
    const size_t s = c.i;
    while (!c.atEnd() && isLower(c.cur())) c.advance();
    if (c.i == s || !c.consume(")")) return std::nullopt;
    return c.atDollar() ? whole(c) : std::nullopt;
}
M mPmOperator(std::string_view t, size_t from) {
    static const std::string_view lits[] = {"\\pm", "$\\pm$", "+-", "+/-"};
    return firstLiteral(t, from, lits);
}
M mArrow(std::string_view t, size_t from) {
    // "<=>>" precedes "<=>" because the shorter arrow would match first and leave a stray ">"
    // behind. Likewise "<->" and "<-->" precede "<-".
    static const std::string_view lits[] = {"<->", "<-->", "->", "<-", "<=>>", "<<=>", "<=>"};
    if (auto m = firstLiteral(t, from, lits)) return m;
    return one(t, from, U"\u2192\u27F6\u21CC");
}
M mFirstLevelEscape(std::string_view t, size_t from) {
    static const std::string_view lits[] = {"&", "\\\\", "\\hline"};
    for (auto lit : lits) {
        ChemCursor c(t, from);
        if (!c.consume(lit)) continue;
        const size_t ge = c.i;
        c.skipSpaces();
        // The group holds the literal alone; the white space behind it is swallowed with the
        // match.
        return grouped(c, from, ge);
    }
    return std::nullopt;
}
M mThinSpace(std::string_view t, size_t from) {
    ChemCursor c(t, from);
    if (!c.consume("\\")) return std::nullopt;
    if (!curIn(c, U", ;:")) return std::nullopt;
    c.advance();
    return whole(c);
}
M mUpright(std::string_view t, size_t from) {
    static const std::string_view lits[] = {"pH", "pOH", "pC", "pK", "iPr", "iBu"};
    for (auto lit : lits) {
        ChemCursor c(t, from);
        if (!c.consume(lit)) continue;
        // An ASCII letter right behind rejects the literal, so "pH7" matches "pH" but "pHa" does
        // not.
        if (c.atEnd() || !isAsciiLetter(c.cur())) return whole(c);
    }
    return std::nullopt;
}

// The keys are compared as text and never interpreted, so an expression in the pattern table must
// be spelled exactly as here, down to its escapes. They are views of string literals, which live
// as long as the program.
std::unordered_map<std::string_view, ChemHandMatcher> buildTable() {
    std::unordered_map<std::string_view, ChemHandMatcher> m;
    m[R"~(^$)~"] = mEmpty;
    m[R"~(^\s)~"] = mSpace;
    m[R"~(^\s$)~"] = mSpaceDollar;
    m[R"~(^\s(?=[A-Z\\$]))~"] = mSpaceA;
    m[R"~(^($|[\s,;\)\]\}]))~"] = mSoaRemainder;
    m[R"~(^.)~"] = mDot;
    m[R"~(^[a-z])~"] = mAz;
    m[R"~(^x)~"] = mX;
    m[R"~(^x$)~"] = mXDollar;
    m[R"~(^i$)~"] = mIDollar;
    m[R"~(^[0-9]+)~"] = mDigits;
    m[R"~(^[IVX]+)~"] = mRoman;
    m[R"~(^[,;])~"] = mComma;
    m[R"~(^[.])~"] = mPeriod;
    m[R"~(^')~"] = mApos;
    m[R"~(^[=<>])~"] = mEqLtGt;
    // In a raw string the escape stays as typed, so the key contains a backslash, "u2261" and not
    // the character itself.
    m[R"~(^[#\u2261])~"] = mHash;
    m[R"~(^\+)~"] = mPlus;
    m[R"~(^-)~"] = mMinus;
    m[R"~(^[\/~|])~"] = mOthers;
    m[R"~(^[CMT](?=\[))~"] = mCMT;
    m[R"~(^-(?=[0-9]))~"] = mMinusDigit;
    m[R"~(^[,;]\s*)~"] = mCommaSpace;
    m[R"~(^([.\u22C5\u00B7\u2022])\s*)~"] = mDotSpace;
    m[R"~(^\.\.\.(?=$|[^.]))~"] = mEllipsis;
    m[R"~(^([*])\s*)~"] = mStarSpace;
    m[R"~(^\s*[*.]\s*)~"] = mSpacedStarDot;
    m[R"~(^\s*(\/)\s*)~"] = mSlash;
    m[R"~(^\s*(\/\/)\s*)~"] = mDoubleSlash;
    m[R"~(^(?:\\\{|\[|\())~"] = mOpenBracket;
    m[R"~(^(?:\)|\]|\\\}))~"] = mCloseBracket;
    m[R"~(^\{\})~"] = mEmptyBraces;
    m[R"~(^(?=\{))~"] = mBeforeBrace;
    m[R"~(^\\[a-zA-Z]+\{)~"] = mCmdBrace;
    m[R"~(^\([a-z]+\)$)~"] = mParenOnly;
    m[R"~(^(?:\\pm|\$\\pm\$|\+-|\+\/-))~"] = mPmOperator;
    m[R"~(^(?:<->|<-->|->|<-|<=>>|<<=>|<=>|[\u2192\u27F6\u21CC]))~"] = mArrow;
    m[R"~(^(&|\\\\|\\hline)\s*)~"] = mFirstLevelEscape;
    m[R"~(^(?:\\[,\ ;:]))~"] = mThinSpace;
    m[R"~(^(?:pH|pOH|pC|pK|iPr|iBu)(?=$|[^a-zA-Z]))~"] = mUpright;
    addCompound(m);
    return m;
}

} // namespace

const std::unordered_map<std::string_view, ChemHandMatcher>& table() {
    // Initialization of a local static runs once even if several threads arrive together; after
    // that the table is only read.
    static const auto t = buildTable();
    return t;
}

const std::unordered_map<std::string_view, ChemHandMatcher>& extra() {
    static const auto t = [] {
        std::unordered_map<std::string_view, ChemHandMatcher> m;
        addExtra(m);
        return m;
    }();
    return t;
}

// The main table is asked first and wins if both know the expression. A null result means no
// matcher, which callers have to check before calling through it.
ChemHandMatcher lookup(std::string_view expression) {
    if (auto it = table().find(expression); it != table().end()) return it->second;
    if (auto it = extra().find(expression); it != extra().end()) return it->second;
    return nullptr;
}

} // namespace ChemHandMatchers

} // namespace vandrel
