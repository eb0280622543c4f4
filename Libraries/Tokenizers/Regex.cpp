/*
 * Compiles a subset of regular expression syntax into a small backtracking program and finds
 * non-overlapping matches from left to right over decoded scalars. The constructor lets Parser
 * turn the pattern into a Node tree while it appends character classes to Program::classes;
 * Program::emit then flattens the tree into instructions that refer to those classes by index.
 * findAll runs that code from successive start positions, unless the pattern text equals one of
 * three known patterns, in which case a hand-written scanner does the matching. Matching leaves
 * the program unchanged: the backtrack stack, registers and step budget are locals of findAll.
 * Syntax the parser does not support throws TokenizerFileError during construction.
 */
#include "Tokenizers/Regex.h"

#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <algorithm>
#include <limits>

namespace tokenizers {

namespace {

// Categories as the hub library's regular expressions see them.
inline uint32_t category(char32_t c) { return unicode::regexCategory(c); }

// A set of scalars: the union of ranges, categories and flags, inverted as a whole when `negated`
// is set. The `ascii` bitmap caches the final answer for scalars below 128, so finish() must run
// after the other fields are filled in and before matches() is called.
struct CharClass {
    bool negated = false;
    uint32_t categories = 0;
    enum Flag : uint32_t { space = 1, notSpace = 2, word = 4, notWord = 8, digit = 16, notDigit = 32, any = 64, notNewline = 128 };
    uint32_t flags = 0;
    std::vector<std::pair<char32_t, char32_t>> ranges;
    uint64_t ascii[2] = {0, 0};

    // Tests the cheap range list first and looks up a category only when that misses. Negation is
    // applied once at the end, so it inverts the union and not its single members.
    bool slowMatch(char32_t c) const {
        bool hit = false;
        for (auto& r : ranges)
            if (c >= r.first && c <= r.second) { hit = true; break; }
        if (!hit && categories && (category(c) & categories)) hit = true;
        if (!hit && flags) {
            if ((flags & any) || ((flags & notNewline) && c != '\n')) hit = true;
            else if ((flags & space) && unicode::isWhitespace(c)) hit = true;
            else if ((flags & notSpace) && !unicode::isWhitespace(c)) hit = true;
            else if ((flags & word) && unicode::inHubClass(c, unicode::HubClass::word)) hit = true;
            else if ((flags & notWord) && !unicode::inHubClass(c, unicode::HubClass::word)) hit = true;
            else if ((flags & digit) && (category(c) & unicode::Nd)) hit = true;
            else if ((flags & notDigit) && !(category(c) & unicode::Nd)) hit = true;
        }
        return hit != negated;
    }
    // The bitmap stores the result after negation, which is why matches() can return the bit
    // directly. For 'A' (65) the bit is number 1 of word 1: 65 >> 6 is 1 and 65 & 63 is 1.
    void finish() {
        for (char32_t c = 0; c < 128; ++c)
            if (slowMatch(c)) ascii[c >> 6] |= uint64_t(1) << (c & 63);
    }
    bool matches(char32_t c) const {
        if (c < 128) return (ascii[c >> 6] >> (c & 63)) & 1;
        return slowMatch(c);
    }
};

enum class Op : uint8_t { cls, repeat, split, jmp, look, bol, eol, save, progress, match };

// Aggregates such as {Op::cls, false, index} rely on the field order op, flag, a, b.
struct Inst {
    Op op;
    bool flag = false;   // repeat: greedy; look: negated
    // For save and progress this holds the register number.
    int32_t a = 0;       // cls/repeat: class index; split/jmp: target; look: continuation
    int32_t b = 0;       // split: second target
    uint32_t min = 0, max = 0;
};

// One node of the syntax tree. The parser builds nodes as Node{kind, kids}, so these two fields
// must stay first. A repeat or look node has exactly one kid; a cls node has none and points into
// Program::classes through classIndex.
struct Node {
    enum Kind { cls, concat, alt, repeat, look, bol, eol, empty } kind;
    std::vector<Node> kids;
    int classIndex = 0;
    uint32_t min = 0, max = 0;
    bool greedy = true;
    bool negated = false;
};

// Marks a quantifier without an upper limit. A written number cannot collide with it, because
// parseNumber rejects values above 100000.
constexpr uint32_t unbounded = std::numeric_limits<uint32_t>::max();

// Recursive descent over the pattern: parseAlt calls parseConcat, which calls parseRepeat, which
// calls parseAtom, and groups lead back to parseAlt. Case folding is resolved here by widening the
// classes, so the compiled program has no notion of case.
class Parser {
public:
    // Decoding the pattern up front makes `i` count scalars, so looking ahead with cps[i + 1] sees
    // a whole character even in a non-ASCII pattern.
    Parser(std::string_view p, std::vector<CharClass>& classes) : classes(classes) {
        size_t pos = 0;
        while (pos < p.size()) cps.push_back(unicode::decodeOne(p, pos));
    }
    Node parse() {
        Node n = parseAlt(false);
        // parseConcat stops at a ')' without consuming it. At the top level no group is waiting
        // for it, so leftover input here means a stray ')'.
        if (i != cps.size()) fail("unbalanced parenthesis");
        return n;
    }

private:
    std::vector<char32_t> cps;
    size_t i = 0;
    std::vector<CharClass>& classes;

    [[noreturn]] void fail(const std::string& why) {
        throw TokenizerFileError("Unsupported regular expression in tokenizer file: " + why);
    }
    bool more() const { return i < cps.size(); }
    char32_t peek() const { return cps[i]; }

    // `fold` is a local copy shared by the branches: an (?i) inside one branch also affects the
    // later ones, as in a(?i)b|c, where b and c are folded, but it ends with the enclosing group.
    Node parseAlt(bool ci) {
        std::vector<Node> branches;
        bool fold = ci;
        branches.push_back(parseConcat(fold));
        while (more() && peek() == '|') {
            ++i;
            branches.push_back(parseConcat(fold));
        }
        if (branches.size() == 1) return std::move(branches[0]);
        Node n{Node::alt, std::move(branches)};
        return n;
    }

    // Reads items up to '|', ')' or the end. An empty branch gives a concat without kids, which
    // emits no code and matches the empty string.
    Node parseConcat(bool& ci) {
        Node n{Node::concat, {}};
        while (more() && peek() != '|' && peek() != ')') {
            if (peek() == '(' && i + 3 < cps.size() && cps[i + 1] == '?' && cps[i + 2] == 'i' && cps[i + 3] == ')') {
                ci = true; // (?i) switches case folding on for the rest of the group
                i += 4;
                continue;
            }
            n.kids.push_back(parseRepeat(ci));
        }
        return n;
    }

    // The limit is tested after each digit, so v stays small however many digits follow and cannot
    // overflow.
    uint32_t parseNumber() {
        if (!more() || peek() < '0' || peek() > '9') fail("expected a number in a quantifier");
        uint64_t v = 0;
        while (more() && peek() >= '0' && peek() <= '9') {
            v = v * 10 + (peek() - '0');
            if (v > 100000) fail("quantifier too large");
            ++i;
        }
        return static_cast<uint32_t>(v);
    }

    // Wraps the atom in one repeat node per quantifier, with later quantifiers outside earlier
    // ones. {2} gives 2..2, {2,} gives 2..unbounded and {2,5} gives 2..5. A '{' not followed by a
    // digit ends the loop, and parseAtom then reads it as a literal.
    Node parseRepeat(bool ci) {
        Node atom = parseAtom(ci);
        while (more()) {
            char32_t c = peek();
            uint32_t mn, mx;
            if (c == '*') { mn = 0; mx = unbounded; ++i; }
            else if (c == '+') { mn = 1; mx = unbounded; ++i; }
            else if (c == '?') { mn = 0; mx = 1; ++i; }
            else if (c == '{' && i + 1 < cps.size() && cps[i + 1] >= '0' && cps[i + 1] <= '9') {
                ++i;
                mn = parseNumber();
                mx = mn;
                if (more() && peek() == ',') {
                    ++i;
                    mx = (more() && peek() == '}') ? unbounded : parseNumber();
                }
                if (!more() || peek() != '}') fail("unterminated quantifier");
                ++i;
                if (mx < mn) fail("quantifier range out of order");
            } else break;
            bool greedy = true;
            if (more() && peek() == '?') { greedy = false; ++i; }
            else if (more() && peek() == '+') ++i; // possessive read as greedy
            Node r{Node::repeat, {}};
            r.kids.push_back(std::move(atom));
            r.min = mn;
            r.max = mx;
            r.greedy = greedy;
            atom = std::move(r);
        }
        return atom;
    }

    // Stores a completed class and returns a node that refers to it. The reference is an index
    // because the vector may reallocate as more classes are added.
    Node classNode(CharClass c) {
        c.finish();
        classes.push_back(std::move(c));
        Node n{Node::cls, {}};
        n.classIndex = static_cast<int>(classes.size() - 1);
        return n;
    }

    // Adds a range and, when folding, the lower and upper form of each member as single entries:
    // [a-c] also gets A, B and C. A range with hi - lo above 2000 is added as written, which
    // bounds the number of entries.
    static void addFolded(CharClass& c, char32_t lo, char32_t hi, bool ci) {
        c.ranges.emplace_back(lo, hi);
        if (!ci || hi - lo > 2000) return;
        for (char32_t x = lo; x <= hi; ++x) {
            char32_t l = unicode::toLower(x), u = unicode::toUpper(x);
            if (l != x) c.ranges.emplace_back(l, l);
            if (u != x) c.ranges.emplace_back(u, u);
        }
    }

    // Accepts both \p{Name} and the one-letter form \pL, and returns the category bits. A leading
    // '^' toggles `negated`, so \P{^L}, which arrives with it already set, means the same as
    // \p{L}.
    uint32_t parseProperty(bool& negated) {
        // after \p or \P
        std::string name;
        if (more() && peek() == '{') {
            ++i;
            while (more() && peek() != '}') name.push_back(static_cast<char>(cps[i++]));
            if (!more()) fail("unterminated \\p{...}");
            ++i;
        } else if (more()) {
            name.push_back(static_cast<char>(cps[i++]));
        }
        if (!name.empty() && name[0] == '^') { negated = !negated; name.erase(0, 1); }
        using namespace unicode;
        static const std::pair<const char*, uint32_t> names[] = {
            {"L", L}, {"Letter", L}, {"Lu", Lu}, {"Ll", Ll}, {"Lt", Lt}, {"Lm", Lm}, {"Lo", Lo},
            {"M", M}, {"Mark", M}, {"Mn", Mn}, {"Mc", Mc}, {"Me", Me},
            {"N", N}, {"Number", N}, {"Nd", Nd}, {"Nl", Nl}, {"No", No},
            {"P", P}, {"Punctuation", P}, {"Pc", Pc}, {"Pd", Pd}, {"Ps", Ps}, {"Pe", Pe}, {"Pi", Pi}, {"Pf", Pf}, {"Po", Po},
            {"S", S}, {"Symbol", S}, {"Sm", Sm}, {"Sc", Sc}, {"Sk", Sk}, {"So", So},
            {"Z", Z}, {"Separator", Z}, {"Zs", Zs}, {"Zl", Zl}, {"Zp", Zp},
            {"C", C}, {"Other", C}, {"Cc", Cc}, {"Cf", Cf}, {"Cs", Cs}, {"Co", Co}, {"Cn", Cn},
        };
        // Names must match exactly, including case; a name outside the table rejects the pattern.
        for (auto& [n, bits] : names)
            if (name == n) return bits;
        fail("unknown Unicode property \\p{" + name + "}");
    }

    // Reads an escape after '\'. Either adds to `c` (class escapes) or returns a literal scalar.
    bool parseEscape(CharClass& c, char32_t& literal, bool& negatedProperty) {
        // On a true return only `literal` has been set; on a false return `c` has been extended
        // and `literal` is untouched, so callers must not read it. \S, \D and \W have flags of
        // their own, whereas a negated property is reported through negatedProperty, since
        // `categories` alone cannot express it.
        if (!more()) fail("trailing backslash");
        char32_t e = cps[i++];
        switch (e) {
        case 's': c.flags |= CharClass::space; return false;
        case 'S': c.flags |= CharClass::notSpace; return false;
        case 'd': c.flags |= CharClass::digit; return false;
        case 'D': c.flags |= CharClass::notDigit; return false;
        case 'w': c.flags |= CharClass::word; return false;
        case 'W': c.flags |= CharClass::notWord; return false;
        case 'p':
        case 'P': {
            bool neg = e == 'P';
            uint32_t bits = parseProperty(neg);
            if (neg) negatedProperty = true;
            c.categories |= bits;
            return false;
        }
        case 'n': literal = '\n'; return true;
        case 'r': literal = '\r'; return true;
        case 't': literal = '\t'; return true;
        case 'f': literal = '\f'; return true;
        case 'v': literal = '\v'; return true;
        case '0': literal = 0; return true;
        case 'x':
        case 'u': {
            uint32_t v = 0;
            int digits = 0;
            bool braced = more() && peek() == '{';
            if (braced) ++i;
            int limit = braced ? 8 : (e == 'x' ? 2 : 4);
            while (more() && digits < limit) {
                char32_t h = peek();
                int d = (h >= '0' && h <= '9') ? int(h - '0') : (h >= 'a' && h <= 'f') ? int(h - 'a' + 10) : (h >= 'A' && h <= 'F') ? int(h - 'A' + 10) : -1;
                if (d < 0) break;
                v = v * 16 + d;
                ++digits;
                ++i;
            }
            if (braced) {
                if (!more() || peek() != '}') fail("unterminated \\x{...}");
                ++i;
            }
            if (!digits || v > 0x10FFFF) fail("bad hexadecimal escape");
            literal = v;
            return true;
        }
        default:
            // Letters and digits without a case above are rejected, so an escape such as \b raises
            // an error and is not read as a plain 'b'. Escaped punctuation stands for itself.
            if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9'))
                fail(std::string("unsupported escape \\") + static_cast<char>(e));
            literal = e;
            return true;
        }
    }

    // Needs at least one scalar left, which the loop in parseConcat ensures.
    Node parseAtom(bool ci) {
        char32_t c = cps[i];
        if (c == '(') {
            ++i;
            if (more() && peek() == '?') {
                ++i;
                if (!more()) fail("bad group");
                char32_t k = cps[i++];
                // Groups only structure the tree; nothing is captured, so (?:x) and (x) produce
                // the same node.
                if (k == ':') return groupBody(ci);
                if (k == '=' || k == '!') {
                    Node n{Node::look, {}};
                    n.negated = k == '!';
                    n.kids.push_back(groupBody(ci));
                    return n;
                }
                if (k == 'i' && more() && peek() == ':') { ++i; return groupBody(true); }
                // Folding is passed down by value, so (?-i:...) and (?i:...) change it only inside
                // their own parentheses.
                if (k == '-' && more() && peek() == 'i' && i + 1 < cps.size() && cps[i + 1] == ':') { i += 2; return groupBody(false); }
                // Excluding '=' and '!' sends the lookbehind forms (?<= and (?<! to the failure
                // below. The name of a named group is skipped and dropped.
                if (k == '<' && more() && peek() != '=' && peek() != '!') {
                    while (more() && peek() != '>') ++i; // named group
                    if (!more()) fail("bad group name");
                    ++i;
                    return groupBody(ci);
                }
                fail("unsupported group syntax");
            }
            return groupBody(ci);
        }
        if (c == '[') { ++i; return parseClass(ci); }
        if (c == '.') { ++i; CharClass cc; cc.flags = CharClass::notNewline; return classNode(cc); }
        if (c == '^') { ++i; return Node{Node::bol, {}}; }
        if (c == '$') { ++i; return Node{Node::eol, {}}; }
        if (c == '*' || c == '+' || c == '?') fail("quantifier without operand");
        CharClass cc;
        if (c == '\\') {
            ++i;
            char32_t lit;
            bool negProp = false;
            if (parseEscape(cc, lit, negProp)) addFolded(cc, lit, lit, ci);
            else if (negProp) { cc.negated = true; }
            return classNode(cc);
        }
        ++i;
        addFolded(cc, c, c, ci);
        return classNode(cc);
    }

    Node groupBody(bool ci) {
        Node n = parseAlt(ci);
        if (!more() || peek() != ')') fail("unbalanced parenthesis");
        ++i;
        return n;
    }

    // Called with `i` just past '['. The result is one cls node, or an alt node when a negated
    // property appears among the members.
    Node parseClass(bool ci) {
        CharClass cc;
        if (more() && peek() == '^') { cc.negated = true; ++i; }
        bool first = true;
        std::vector<CharClass> negatedParts;
        while (true) {
            if (!more()) fail("unterminated character class");
            char32_t c = cps[i];
            // A ']' directly after '[' or '[^' is a literal member, so []a] contains ']' and 'a'.
            if (c == ']' && !first) { ++i; break; }
            first = false;
            char32_t lo;
            if (c == '\\') {
                ++i;
                CharClass part;
                bool negProp = false;
                if (!parseEscape(part, lo, negProp)) {
                    // `negated` applies to a whole class, so an inverted property cannot be merged
                    // into cc and is kept as a class of its own.
                    if (negProp) { part.negated = true; negatedParts.push_back(part); }
                    else { cc.categories |= part.categories; cc.flags |= part.flags; }
                    continue;
                }
            } else if (c == '[' && i + 1 < cps.size() && cps[i + 1] == ':') {
                fail("POSIX classes are not supported");
            } else {
                lo = c;
                ++i;
            }
            char32_t hi = lo;
            // A '-' just before the closing ']' is not a range operator; the next round reads it
            // as a literal, as in [a-].
            if (i + 1 < cps.size() && cps[i] == '-' && cps[i + 1] != ']') {
                ++i;
                char32_t h = cps[i];
                if (h == '\\') {
                    ++i;
                    CharClass dummy;
                    bool negProp = false;
                    if (!parseEscape(dummy, hi, negProp)) fail("class escape as range end");
                } else {
                    hi = h;
                    ++i;
                }
                if (hi < lo) fail("character range out of order");
            }
            addFolded(cc, lo, hi, ci);
        }
        if (negatedParts.empty()) return classNode(cc);
        // [..\P{L}..]: the union of this class and the negated parts.
        Node alt{Node::alt, {}};
        for (auto& p : negatedParts) alt.kids.push_back(classNode(p));
        if (cc.negated) fail("negated class with \\P is not supported");
        alt.kids.push_back(classNode(cc));
        return alt;
    }
};

} // namespace

// The compiled form: instructions plus the classes they index. emit() builds it once and run()
// only reads it.
struct Regex::Program {
    std::vector<CharClass> classes;
    std::vector<Inst> code;
    // One register is taken for each emitted unbounded loop whose body can match nothing; findAll
    // sizes its register vector from this count.
    int32_t registers = 0;
    // Nested counted repeats multiply what they emit: the budget stops a pattern such as
    // "a*+++…" (each "+" copies its body) long before it exhausts time or memory.
    static constexpr size_t maxInstructions = 200000;
    // Counted separately from the code size because some nodes, such as an empty group, emit
    // nothing: repeating them would cost time without ever reaching maxInstructions.
    static constexpr size_t maxEmitSteps = 4000000;
    size_t emitSteps = 0;

    // Tells whether a node can succeed without consuming input. Anchors and lookaheads fall into
    // the default case, as they never move the position.
    static bool nullable(const Node& n) {
        switch (n.kind) {
        case Node::cls: return false;
        case Node::concat:
            for (auto& k : n.kids)
                if (!nullable(k)) return false;
            return true;
        case Node::alt:
            for (auto& k : n.kids)
                if (nullable(k)) return true;
            return false;
        case Node::repeat: return n.min == 0 || nullable(n.kids[0]);
        default: return true;
        }
    }

    // Appends the code for a node so that success falls through to whatever is emitted next. Jump
    // targets are patched by index after the target is known, because push_back may move the
    // instructions.
    void emit(const Node& n) {
        if (code.size() > maxInstructions || ++emitSteps > maxEmitSteps)
            throw TokenizerFileError("Regular expression in tokenizer file is too large");
        switch (n.kind) {
        case Node::cls: code.push_back({Op::cls, false, n.classIndex}); break;
        case Node::empty: break;
        case Node::bol: code.push_back({Op::bol}); break;
        case Node::eol: code.push_back({Op::eol}); break;
        case Node::concat:
            for (auto& k : n.kids) emit(k);
            break;
        // For a|b starting at 0 this gives: 0 split to 1 or 3, 1 class a, 2 jmp 4, 3 class b.
        // Trying the first target first makes the leftmost branch win, even if a later one would
        // match more.
        case Node::alt: {
            std::vector<size_t> jumps;
            for (size_t k = 0; k < n.kids.size(); ++k) {
                if (k + 1 < n.kids.size()) {
                    size_t split = code.size();
                    code.push_back({Op::split});
                    code[split].a = static_cast<int32_t>(split + 1);
                    emit(n.kids[k]);
                    jumps.push_back(code.size());
                    code.push_back({Op::jmp});
                    code[split].b = static_cast<int32_t>(code.size());
                } else {
                    emit(n.kids[k]);
                }
            }
            for (size_t j : jumps) code[j].a = static_cast<int32_t>(code.size());
            break;
        }
        // The body ends in its own match instruction, which ends the nested run() call. `a` points
        // past it, to where matching resumes once the lookahead is decided.
        case Node::look: {
            size_t at = code.size();
            code.push_back({Op::look, n.negated});
            emit(n.kids[0]);
            code.push_back({Op::match});
            code[at].a = static_cast<int32_t>(code.size());
            break;
        }
        case Node::repeat: {
            const Node& body = n.kids[0];
            // A greedy repeat of a single class becomes one instruction that needs at most one
            // backtrack frame for the whole run. A group such as (a)+ has a concat body and takes
            // the general path below.
            if (body.kind == Node::cls && n.greedy) {
                Inst r{Op::repeat, true, body.classIndex};
                r.min = n.min;
                r.max = n.max;
                code.push_back(r);
                break;
            }
            uint32_t copies = std::min<uint32_t>(n.min, 1000);
            for (uint32_t k = 0; k < copies; ++k) emit(body);
            // The mandatory copies come first, then a loop. (ab)+ at 0 gives: 0 a, 1 b, 2 split to
            // 3 or 6, 3 a, 4 b, 5 jmp 2. A lazy repeat swaps the two split targets so that leaving
            // is tried first.
            if (n.max == unbounded) {
                // A body that can match nothing must move forward, or the loop ends there.
                int32_t reg = nullable(body) ? registers++ : -1;
                size_t loop = code.size();
                code.push_back({Op::split});
                if (reg >= 0) code.push_back({Op::save, false, reg});
                emit(body);
                if (reg >= 0) code.push_back({Op::progress, false, reg});
                code.push_back({Op::jmp, false, static_cast<int32_t>(loop)});
                size_t exit = code.size();
                if (n.greedy) { code[loop].a = int32_t(loop + 1); code[loop].b = int32_t(exit); }
                else { code[loop].a = int32_t(exit); code[loop].b = int32_t(loop + 1); }
            } else {
                // Each optional copy is guarded by a split, and all of these splits leave to the
                // same exit: (ab){1,3} is one plain copy followed by two guarded ones.
                std::vector<size_t> splits;
                for (uint32_t k = n.min; k < n.max && k < 1000; ++k) {
                    splits.push_back(code.size());
                    code.push_back({Op::split});
                    emit(body);
                }
                size_t exit = code.size();
                for (size_t s : splits) {
                    if (n.greedy) { code[s].a = int32_t(s + 1); code[s].b = int32_t(exit); }
                    else { code[s].a = int32_t(exit); code[s].b = int32_t(s + 1); }
                }
            }
            break;
        }
        }
    }

    // A choice to return to, or an undo record for a register. Frames are pushed in execution
    // order, so unwinding them from the top restores the state each choice was made in.
    struct Frame {
        int32_t pc;   // restore frames: the register
        uint32_t pos; // restore frames: the register's earlier value
        uint32_t low; // repeat frames: smallest position still to try (pos counts down)
        enum Kind : uint8_t { alternative, repeat, restore } kind;
    };

    // Runs from `pc` at `pos`; returns the end of the first match found, or -1.
    int64_t run(int32_t startPc, uint32_t startPos, const char32_t* text, uint32_t n, uint64_t& budget,
                std::vector<Frame>& stack, std::vector<uint32_t>& regs) const {
        // Nested calls for lookaheads share the stack. Frames below `base` belong to the caller,
        // so this call must neither pop nor resume them.
        size_t base = stack.size();
        int32_t pc = startPc;
        uint32_t pos = startPos;
        while (true) {
            // The budget is shared with nested calls. If it runs out inside a negative lookahead,
            // that lookahead seems to succeed, but the next step here sees zero and returns -1, so
            // no false match comes out.
            if (budget == 0) { stack.resize(base); return -1; }
            --budget;
            const Inst& in = code[pc];
            bool ok = true;
            switch (in.op) {
            case Op::match:
                stack.resize(base);
                return pos;
            case Op::cls:
                if (pos < n && classes[in.a].matches(text[pos])) { ++pos; ++pc; }
                else ok = false;
                break;
            case Op::repeat: {
                const CharClass& cc = classes[in.a];
                uint32_t end = pos;
                uint64_t limit = in.max == unbounded ? n : std::min<uint64_t>(n, uint64_t(pos) + in.max);
                while (end < limit && cc.matches(text[end])) ++end;
                if (end - pos < in.min) { ok = false; break; }
                // For a+ on "aaab" at 0, end is 3 and the frame holds position 2 with low 1.
                // Backtracking resumes at 2, then at 1, and then drops the frame, so the minimum
                // of one is kept.
                if (end - pos > in.min) stack.push_back({pc + 1, end - 1, pos + in.min, Frame::repeat});
                pos = end;
                ++pc;
                break;
            }
            case Op::split:
                stack.push_back({in.b, pos, 0, Frame::alternative});
                pc = in.a;
                break;
            case Op::jmp:
                pc = in.a;
                break;
            case Op::bol:
                if (pos == 0) ++pc; else ok = false;
                break;
            case Op::eol:
                if (pos == n) ++pc; else ok = false;
                break;
            case Op::save:
                // The old value goes on the stack first, so backtracking out of this iteration
                // brings back the register of the surrounding state.
                stack.push_back({in.a, regs[static_cast<size_t>(in.a)], 0, Frame::restore});
                regs[static_cast<size_t>(in.a)] = pos;
                ++pc;
                break;
            case Op::progress:
                // An iteration that has not moved fails here, and backtracking then tries another
                // way through the body or leaves the loop. Without this, (a*)* would go round
                // forever without consuming input.
                if (pos != regs[static_cast<size_t>(in.a)]) ++pc; else ok = false;
                break;
            case Op::look: {
                // Only the success of the nested run matters: `pos` stays as it was, so a
                // lookahead consumes nothing.
                int64_t r = run(pc + 1, pos, text, n, budget, stack, regs);
                bool hit = r >= 0;
                if (hit != in.flag) pc = in.a; else ok = false;
                break;
            }
            }
            if (ok) continue;
            // Backtrack.
            while (true) {
                if (stack.size() == base) return -1;
                Frame& f = stack.back();
                if (f.kind == Frame::restore) {
                    regs[static_cast<size_t>(f.pc)] = f.pos;
                    stack.pop_back();
                    continue;
                }
                pc = f.pc;
                pos = f.pos;
                // A repeat frame stays on the stack and gives back one more scalar each time it is
                // reached, until `low` has been tried.
                if (f.kind == Frame::repeat && f.pos > f.low) --f.pos;
                else stack.pop_back();
                break;
            }
        }
    }
};

namespace {

inline bool isL(char32_t c) {
    // Setting bit 32 maps 'A'..'Z' onto 'a'..'z', and no other ASCII character lands in that
    // range.
    if (c < 128) return (c | 32) >= 'a' && (c | 32) <= 'z';
    return (unicode::regexCategory(c) & unicode::L) != 0;
}
inline bool isN(char32_t c) {
    if (c < 128) return c >= '0' && c <= '9';
    return (unicode::regexCategory(c) & unicode::N) != 0;
}
inline bool isS(char32_t c) { return unicode::isWhitespace(c); }
inline bool isNl(char32_t c) { return c == '\r' || c == '\n'; }
inline char32_t lowerAscii(char32_t c) { return c < 128 ? (c | 32) : c; }

// 's 't 're 've 'm 'll 'd at i; returns the length or 0.
inline size_t contraction(const char32_t* t, size_t n, size_t i, bool foldCase) {
    if (t[i] != '\'' || i + 1 >= n) return 0;
    char32_t a = foldCase ? lowerAscii(t[i + 1]) : t[i + 1];
    if (a == 's' || a == 't' || a == 'm' || a == 'd') return 2;
    if (i + 2 < n) {
        char32_t b = foldCase ? lowerAscii(t[i + 2]) : t[i + 2];
        if ((a == 'r' && b == 'e') || (a == 'v' && b == 'e') || (a == 'l' && b == 'l')) return 3;
    }
    return 0;
}

// The whitespace alternatives shared by both families: \s*[\r\n]+ (when `newlines`),
// \s+(?!\S), \s+.
inline size_t whitespaceRun(const char32_t* t, size_t n, size_t i, bool newlines) {
    // Measures the whitespace run once and then picks the length the ordered alternatives would
    // give. With `newlines`, " \n  x" yields 2, since the match ends after the last line break.
    // Otherwise "  a" yields 1, leaving one space to join the word, while a run that reaches the
    // end of the text is taken whole.
    size_t k = i;
    while (k < n && isS(t[k])) ++k;
    if (k == i) return 0;
    if (newlines) {
        for (size_t p = k; p > i; --p)
            if (isNl(t[p - 1])) return p - i;
    }
    if (k == n) return k - i;
    if (k - 1 > i) return k - 1 - i;
    return k - i;
}

// (?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,D}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+
template <size_t maxDigits>
void scanLlama3(const char32_t* t, size_t n, std::vector<std::pair<uint32_t, uint32_t>>& out) {
    // The branches follow the order of the alternatives in the pattern, so contractions come
    // first: "'sun" splits into "'s" and "un".
    size_t i = 0;
    while (i < n) {
        char32_t c = t[i];
        size_t len = contraction(t, n, i, true);
        if (!len) {
            // One leading scalar that is not a letter, digit or line break may join the letters
            // after it, so " hello" is a single piece of length 6.
            if (isL(c) || (!isNl(c) && !isN(c) && i + 1 < n && isL(t[i + 1]))) {
                size_t k = i + 1;
                while (k < n && isL(t[k])) ++k;
                len = k - i;
            } else if (isN(c)) {
                // Runs of digits are cut every maxDigits: "12345" becomes "123" and "45" with 3,
                // and five pieces with 1.
                size_t k = i + 1;
                while (k < n && k - i < maxDigits && isN(t[k])) ++k;
                len = k - i;
            } else {
                // The optional space is taken only if punctuation or another symbol follows.
                // Before a digit, the space goes to whitespaceRun and becomes a piece of its own.
                size_t j = i + (c == ' ' ? 1 : 0);
                if (j < n && !isS(t[j]) && !isL(t[j]) && !isN(t[j])) {
                    size_t k = j + 1;
                    while (k < n && !isS(t[k]) && !isL(t[k]) && !isN(t[k])) ++k;
                    while (k < n && isNl(t[k])) ++k;
                    len = k - i;
                } else {
                    len = whitespaceRun(t, n, i, true);
                }
            }
        }
        if (!len) len = 1; // cannot happen: every scalar matches one alternative
        out.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(i + len));
        i += len;
    }
}

// 's|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+
void scanGpt2(const char32_t* t, size_t n, std::vector<std::pair<uint32_t, uint32_t>>& out) {
    size_t i = 0;
    while (i < n) {
        size_t len = contraction(t, n, i, false);
        if (!len) {
            // Skips one space if something other than whitespace follows, so it is counted in the
            // piece because len is measured from i. " 's" gives " '" and "s", since the
            // contraction test looked at the space and not at the apostrophe.
            size_t j = i + (t[i] == ' ' && i + 1 < n && !isS(t[i + 1]) ? 1 : 0);
            char32_t c = j < n ? t[j] : 0;
            size_t k = j + 1;
            if (isL(c)) {
                while (k < n && isL(t[k])) ++k;
                len = k - i;
            } else if (isN(c)) {
                while (k < n && isN(t[k])) ++k;
                len = k - i;
            } else if (!isS(c)) {
                while (k < n && !isS(t[k]) && !isL(t[k]) && !isN(t[k])) ++k;
                len = k - i;
            } else {
                len = whitespaceRun(t, n, i, false);
            }
        }
        // Guarantees progress, as a zero length would loop forever.
        if (!len) len = 1;
        out.emplace_back(static_cast<uint32_t>(i), static_cast<uint32_t>(i + len));
        i += len;
    }
}

} // namespace

Regex::Regex(std::string_view pattern) : source(pattern), program(std::make_unique<Program>()) {
    // These strings are compared character by character with the pattern, so an equivalent but
    // differently written expression uses the compiled program. A scanner must return exactly what
    // its pattern would, so the two have to change together.
    static const std::string llama3 = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    static const std::string qwen = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";
    static const std::string gpt2 = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";
    if (pattern == llama3) scanner = scanLlama3<3>;
    else if (pattern == qwen) scanner = scanLlama3<1>;
    else if (pattern == gpt2) scanner = scanGpt2;
    // The pattern is parsed and compiled even when a scanner was chosen. The parser fills
    // program->classes, and emit() then stores indices into it.
    Parser parser(pattern, program->classes);
    Node root = parser.parse();
    program->emit(root);
    program->code.push_back({Op::match});
    // emit() checks the size on entry only, so the last instructions added need this final check.
    if (program->code.size() > Program::maxInstructions) throw TokenizerFileError("Regular expression in tokenizer file is too large");
}

// These members are defined after Program because destroying a unique_ptr to it needs the complete
// type.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

// Reports half-open ranges of scalar indices, in order and without overlap. Text between matches
// is not reported. Positions are 32-bit, so n must fit in uint32_t.
void Regex::findAll(const char32_t* text, size_t n, std::vector<std::pair<uint32_t, uint32_t>>& out) const {
    if (scanner) return scanner(text, n, out);
    std::vector<Program::Frame> stack;
    std::vector<uint32_t> regs(static_cast<size_t>(program->registers), UINT32_MAX);
    uint32_t len = static_cast<uint32_t>(n);
    uint32_t pos = 0;
    while (pos < len) {
        uint64_t budget = 100000; // per start position: a pathological pattern fails here, not hangs
        int64_t end = program->run(0, pos, text, len, budget, stack, regs);
        // The signed 64-bit comparison treats a failure (-1) and an empty match alike: both are
        // dropped, and the search moves on by one scalar.
        if (end > pos) {
            out.emplace_back(pos, static_cast<uint32_t>(end));
            pos = static_cast<uint32_t>(end);
        } else {
            ++pos;
        }
    }
}

// Returns byte ranges by mapping scalar indices through `offsets`. A match that reaches the end of
// the text reads offsets[cps.size()], so the table needs a closing entry after the last scalar.
std::vector<std::pair<size_t, size_t>> Regex::findAll(std::string_view text) const {
    std::vector<char32_t> cps;
    std::vector<uint32_t> offsets;
    unicode::decode(text, cps, offsets);
    std::vector<std::pair<uint32_t, uint32_t>> m;
    findAll(cps.data(), cps.size(), m);
    std::vector<std::pair<size_t, size_t>> out;
    out.reserve(m.size());
    for (auto& [a, b] : m) out.emplace_back(offsets[a], offsets[b]);
    return out;
}

} // namespace tokenizers
