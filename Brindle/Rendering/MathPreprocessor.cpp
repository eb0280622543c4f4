/*
 * Rewrites TeX in a Markdown text into image links whose address carries the formula as base64url,
 * so the Markdown parser can't alter it. Math fences become links first, then accidentally
 * indented formulas lose their indent, and at last the text outside code blocks and inline code is
 * rewritten delimiter by delimiter. A finished link holds no dollar, backslash or brace, so a
 * later step starts no match inside one. Offsets are bytes into UTF-8, while the length limits
 * count scalars.
 */
#include "Rendering/MathPreprocessor.h"

#include "Rendering/TextScan.h"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace brindle {

namespace {

using textscan::decodeAt;

// A character's position is its six-bit value. The last two differ from standard base64, which has
// "+" and "/" there, so the payload needs no escaping in an address.
constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Moves forward by one character (scalar) from pos.
std::size_t nextScalar(std::string_view s, std::size_t pos) {
    // The loops built on this advance by len, so they end only if decodeAt reports at least one
    // byte for malformed input too.
    std::size_t len = 0;
    decodeAt(s, pos, len);
    return pos + len;
}

bool startsWith(std::string_view s, std::size_t pos, std::string_view prefix) {
    // The size test comes first because substr throws when pos lies past the end; pos equal to the
    // size gives an empty view and is fine.
    return s.size() >= pos && s.substr(pos, prefix.size()) == prefix;
}

// Bytes of the form 10xxxxxx. Counting the bytes that are not of this form counts scalars without
// decoding them.
bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
bool isSpaceTab(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLatin(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// A closing dollar that stands between a space (or a sign that still waits for its operand) and
// the letter or digit after it opens the next word instead: "$HOME and $PATH", "$HOME/$USER",
// "pay $a $b", "${HOME}/bin and ${PATH}". A formula ends in an operand: "$n$th", "$f(x)$s".
bool closesIntoAWord(std::string_view content, std::optional<char32_t> next) {
    if (!next || content.empty()) return false;
    const char32_t n = *next;
    // If what follows can't begin a word or a shell-style name, such as a space, a comma or the
    // end of the text, the dollar may close a formula.
    if (!textscan::isLetterOrNumber(n) && n != U'{' && n != U'(' && n != U'[' && n != U'_' && n != U'@' && n != U'#')
        return false;
    // Steps back from the last byte to the first byte of the last scalar, since a sign such as the
    // prime takes several bytes.
    std::size_t at = content.size() - 1;
    while (at > 0 && isContinuationByte(content[at])) --at;
    std::size_t len = 0;
    const char32_t last = decodeAt(content, at, len);
    if (textscan::isLetterOrNumber(last)) return false;
    // These signs end an operand. For "$HOME and $PATH" the content is "HOME and " and the next
    // scalar "P": the last scalar is a space, so the result is true and no formula is made.
    return !(last == U')' || last == U']' || last == U'}' || last == U'|' || last == U'\'' || last == U'!' ||
             last == U'\u2032');
}

// Words with a space on each side ("a $ b $ c", "Both $ and $$ are"): prose between two dollar signs.
bool isSpacedWord(std::string_view content) {
    if (content.size() < 3 || !isSpaceTab(content.front()) || !isSpaceTab(content.back())) return false;
    for (char c : content)
        if (!isLatin(c) && !isSpaceTab(c)) return false;
    return true;
}

// Every space follows a comma: "(x, y)", "[0, 1]".
bool spacesOnlyAfterCommas(std::string_view s) {
    // A space after another space passes too, so "a,  b" is accepted, while "a b" fails at its
    // first space.
    for (std::size_t i = 0; i < s.size(); ++i)
        if (s[i] == ' ' && (i == 0 || (s[i - 1] != ',' && s[i - 1] != ' '))) return false;
    return true;
}

bool containsGreek(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        const char32_t c = decodeAt(s, i, len);
        if ((c >= 0x391 && c <= 0x3A9) || (c >= 0x3B1 && c <= 0x3C9) || c == 0x3D1 || c == 0x3D5 || c == 0x3F5) return true;
        i += len;
    }
    return false;
}

enum class Numeric { none, number, formula };

// Numbers with operators between them ("2 + 15 = 17", "-1 + 8 + 10 = 17", "3 × 4", "10/2"), an
// interval or tuple of numbers ("[0, 1]", "(0, 1]", "(1, 2, 3)") or a lone number ("-1", "3.14").
// What stands between two amounts of money ("5 and ", "5-", "5, or ") is none of these: it ends
// in a word, an operator or a comma, never in an operand.
Numeric numericFormula(std::string_view s) {
    // The tests below look at neighbouring characters, which works only once the spaces are gone:
    // "2 + 15 = 17" becomes "2+15=17".
    std::string compact; // without spaces; "×", "·" and "÷" as "*"
    bool digit = false;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        const char32_t c = decodeAt(s, i, len);
        i += len;
        if (c == U' ') continue;
        if (c >= U'0' && c <= U'9') digit = true;
        if (c == U'\u00D7' || c == U'\u00B7' || c == U'\u00F7') {
            compact += '*';
        } else if (c < 0x80 && std::string_view("0123456789.,+-*/=()[]!").find(char(c)) != std::string_view::npos) {
            compact += char(c);
        } else {
            return Numeric::none;
        }
    }
    if (!digit || compact.empty()) return Numeric::none;
    const char first = compact.front(), last = compact.back();
    auto operandEnd = [](char c) { return isDigit(c) || c == ')' || c == ']' || c == '!'; };
    auto operandStart = [](char c) { return isDigit(c) || c == '(' || c == '[' || c == '.' || c == '-' || c == '+'; };
    // "5-" is turned away here: it ends in an operator, as the text between two prices often does.
    if (!operandEnd(last) || !(operandStart(first))) return Numeric::none;
    bool sign = first == '-' || first == '+';
    std::size_t digits = 0, dots = 0;
    for (char c : compact) digits += isDigit(c), dots += c == '.';
    // Everything must be accounted for: "-3.14" has three digits, one dot and a sign, which makes
    // its five characters. "5!" has one character left over and isn't a lone number.
    if (digits + dots + (sign ? 1 : 0) == compact.size() && dots <= 1) return Numeric::number;
    int depth = 0;
    bool paired = true;
    // Round and square brackets share one depth, which lets the half-open "(0, 1]" through. Once
    // the depth has dropped below zero, paired stays false even if later brackets bring it back to
    // zero.
    for (char c : compact) {
        if (c == '(' || c == '[') ++depth;
        if (c == ')' || c == ']') paired = --depth >= 0 && paired;
    }
    if (!paired || depth != 0) return Numeric::none;
    if ((first == '(' || first == '[') && compact.find(',') != std::string::npos) {
        // "(0, 1]": commas only between operands
        for (std::size_t i = 1; i + 1 < compact.size(); ++i)
            if (compact[i] == ',' && !(operandEnd(compact[i - 1]) && operandStart(compact[i + 1]))) return Numeric::none;
        return Numeric::formula;
    }
    if (compact.find(',') != std::string::npos) return Numeric::none; // "1,000", "1, 2": a number or a list
    // One operator with an operand on both sides is enough: in "2+15=17" the "+" stands between
    // "2" and "1". "(5)" and "5!" have none and stay text.
    for (std::size_t i = 1; i + 1 < compact.size(); ++i) {
        const char c = compact[i];
        if (std::string_view("+-*/=").find(c) == std::string_view::npos) continue;
        if (operandEnd(compact[i - 1]) && operandStart(compact[i + 1])) return Numeric::formula;
    }
    return Numeric::none;
}

std::string withMinusSign(std::string_view number) {
    std::string out(number);
    // Replaces just a leading hyphen by the real minus sign; hyphens further on are left alone.
    if (!out.empty() && out[0] == '-') out.replace(0, 1, "\u2212");
    return out;
}

// Whole match of "(?:[-+*]|[0-9]+[.)])[ \t]+" at the start of s; returns the length or 0.
std::size_t listMarkerLength(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '-' || s[i] == '+' || s[i] == '*')) {
        ++i;
    } else {
        while (i < s.size() && isDigit(s[i])) ++i;
        if (i == 0 || i >= s.size() || (s[i] != '.' && s[i] != ')')) return 0;
        ++i;
    }
    // The blanks after the marker are required and counted: "1. x" gives 3, while "-x" gives 0, so
    // a negative number isn't taken for a list item.
    const std::size_t mark = i;
    while (i < s.size() && isSpaceTab(s[i])) ++i;
    return i > mark ? i : 0;
}

bool isListItem(std::string_view line) { // "(?:[-+*]|[0-9]+[.)])[ \t]+.*" matching the whole line
    return listMarkerLength(line) > 0 && line.find('\n') == std::string_view::npos;
}

// What the opening line leaves for isClosingFence: the same character must come back in a run at
// least this long.
struct Fence {
    char marker;
    std::size_t run;
};

std::optional<Fence> openingFence(std::string_view line) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') {
        // A fourth space makes the line indented code in Markdown, not a fence.
        if (++i > 3) return std::nullopt;
    }
    if (i >= line.size() || (line[i] != '`' && line[i] != '~')) return std::nullopt;
    const char marker = line[i];
    std::size_t run = 0;
    while (i < line.size() && line[i] == marker) ++i, ++run;
    if (run < 3) return std::nullopt;
    // Backticks after a backtick run mean inline code on one line, as in "```x```". Tilde fences
    // have no such limit.
    if (marker == '`' && line.substr(i).find('`') != std::string_view::npos) return std::nullopt;
    return Fence{marker, run};
}

bool isClosingFence(std::string_view line, char marker, std::size_t minimumLength) {
    std::size_t i = 0;
    while (i < line.size() && line[i] == ' ') {
        if (++i > 3) return false;
    }
    std::size_t run = 0;
    while (i < line.size() && line[i] == marker) ++i, ++run;
    // A block opened with four backticks isn't closed by three, so a shorter fence can be shown
    // inside a longer one.
    if (run < minimumLength || run == 0) return false;
    while (i < line.size() && isSpaceTab(line[i])) ++i;
    return i == line.size();
}

bool isBlank(std::string_view s) {
    // Expects a line without its "\n", which is not in the list; an empty line counts as blank.
    for (char c : s)
        if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\v') return false;
    return true;
}

// At `pos`: "\r?\n```[ \t]*\r?" followed by a line end; returns the end of the match.
std::optional<std::size_t> fenceCloseAt(std::string_view t, std::size_t pos) {
    // The match starts at the line break before the closing fence, so a caller that stops here has
    // a body without its last line break.
    std::size_t i = pos;
    if (i < t.size() && t[i] == '\r') ++i;
    if (i >= t.size() || t[i] != '\n') return std::nullopt;
    ++i;
    if (!startsWith(t, i, "```")) return std::nullopt;
    i += 3;
    while (i < t.size() && isSpaceTab(t[i])) ++i;
    if (i < t.size() && t[i] == '\r') ++i;
    // The end returned lies before the next line break, which stays in the text and keeps whatever
    // follows on a line of its own.
    if (i == t.size() || t[i] == '\n') return i;
    // "\r?$" may also give back the "\r" before a line end
    return std::nullopt;
}

// Opening line "```[ \t]*<word>[ \t]*\r?\n" at a line start; returns the body start.
std::optional<std::size_t> mathFenceOpenAt(std::string_view t, std::size_t pos, bool textFence) {
    if (!startsWith(t, pos, "```")) return std::nullopt;
    std::size_t i = pos + 3;
    while (i < t.size() && isSpaceTab(t[i])) ++i;
    if (textFence) {
        // The word is optional here, so a bare "```" opens as well. Another word such as "python"
        // fails below, where the line must end.
        if (startsWith(t, i, "text")) i += 4;
    } else {
        bool word = false;
        // "text" also begins with "tex"; the "t" left over then fails the line-end test, so such a
        // fence isn't taken for math.
        for (std::string_view w : {std::string_view("math"), std::string_view("latex"), std::string_view("tex")}) {
            if (startsWith(t, i, w)) {
                i += w.size();
                word = true;
                break;
            }
        }
        if (!word) return std::nullopt;
    }
    while (i < t.size() && isSpaceTab(t[i])) ++i;
    if (i < t.size() && t[i] == '\r') ++i;
    if (i >= t.size() || t[i] != '\n') return std::nullopt;
    return i + 1;
}

// For fences whose body repeats the delimiters, "$$x$$" inside "```math": the link must carry the
// bare formula. A view of dollars alone becomes empty.
std::string_view trimDollars(std::string_view s) {
    while (!s.empty() && s.front() == '$') s.remove_prefix(1);
    while (!s.empty() && s.back() == '$') s.remove_suffix(1);
    return s;
}

// Replaces every "<open>(.{1,max}?)<close>" by a link; `standalone` picks display links for
// formulas alone on their line.
std::string replaceDelimited(std::string_view t, std::string_view open, std::string_view close, std::size_t maxChars,
                             bool standaloneDisplay) {
    std::string out;
    // Everything before copied is already in out; pos is where the next opener is looked for. They
    // part when an opener is rejected, since its text is then copied later with the rest.
    std::size_t copied = 0, pos = 0, nextClose = std::string_view::npos;
    while (true) {
        const auto start = t.find(open, pos);
        if (start == std::string_view::npos) break;
        const std::size_t bodyStart = start + open.size();
        // the first close after at least one character; later starts reuse it while it lies ahead
        if (nextClose == std::string_view::npos || nextClose < bodyStart + 1) nextClose = t.find(close, bodyStart + 1);
        if (nextClose == std::string_view::npos) break; // no close anywhere further on
        std::size_t chars = 0;
        // Counts scalars and stops one past the limit, so a close that is far away costs no full
        // scan for each opener.
        for (std::size_t k = bodyStart; k < nextClose && chars <= maxChars; ++k) chars += !isContinuationByte(t[k]);
        if (chars == 0 || chars > maxChars) {
            // The opener stays text. The search goes on one byte later, so an opener that overlaps
            // this one is still found.
            pos = start + 1;
            continue;
        }
        const std::optional<std::size_t> bodyEnd = nextClose;
        const std::size_t end = *bodyEnd + close.size();
        // "$$x$$" in the middle of a sentence becomes an inline link; alone on its line it becomes
        // a display link.
        const bool display = standaloneDisplay && MathPreprocessor::isStandalone(t, start, end);
        out.append(t.substr(copied, start - copied));
        out += MathPreprocessor::math(t.substr(bodyStart, *bodyEnd - bodyStart), display);
        copied = end;
        pos = end;
    }
    out.append(t.substr(copied));
    return out;
}

// "_{...}" with 1..max characters other than "}" and line breaks; returns the end or nothing.
std::optional<std::size_t> scriptAt(std::string_view t, std::size_t pos, char mark, std::size_t maxChars) {
    if (pos + 1 >= t.size() || t[pos] != mark || t[pos + 1] != '{') return std::nullopt;
    std::size_t i = pos + 2, chars = 0;
    // The line break ends the search, so a script can't reach into the next line: "_{i=1}" at 0
    // returns 6, "_{i" followed by a line break returns nothing.
    while (i < t.size() && t[i] != '}' && t[i] != '\n') {
        if (++chars > maxChars) return std::nullopt;
        i = nextScalar(t, i);
    }
    if (chars == 0 || i >= t.size() || t[i] != '}') return std::nullopt;
    return i + 1;
}

bool escapedAt(std::string_view t, std::size_t pos) {
    // Counts the backslashes right before pos. An odd number escapes the character; in an even
    // number they escape each other, so the dollar after two backslashes is live.
    std::size_t n = 0;
    while (pos > n && t[pos - n - 1] == '\\') ++n;
    return n % 2 == 1;
}

} // namespace

// The gate in front of preprocess() and transform(): when it says false they return the text
// unchanged, so every character that can start a rewrite has to be found here. The backtick counts
// because of math fences.
bool MathPreprocessor::hasPotentialMath(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '$' || c == '\\' || c == '`') return true;
        if (static_cast<unsigned char>(c) >= 0xC0) {
            std::size_t len = 0;
            const char32_t s = decodeAt(text, i, len);
            // The same five operators that wrapUnicodeBigOperators converts. One added there alone
            // would be missed in a text that has no other sign of math.
            if (s == 0x3A0 || s == 0x3A3 || s == 0x220F || s == 0x2211 || s == 0x222B) return true;
        }
    }
    return false;
}

// Writes four characters for three bytes and leaves out the "=" padding, which decodeBase64URL
// puts back.
std::string MathPreprocessor::base64URL(std::string_view tex) {
    std::string out;
    out.reserve((tex.size() + 2) / 3 * 4);
    std::size_t i = 0;
    const auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(tex[k])); };
    for (; i + 3 <= tex.size(); i += 3) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += kBase64[v >> 18 & 63];
        out += kBase64[v >> 12 & 63];
        out += kBase64[v >> 6 & 63];
        out += kBase64[v & 63];
    }
    // One leftover byte takes two characters and two bytes take three, with zero bits filling the
    // last one: "x" is 0x78, whose six-bit groups are 30 and 0, giving "eA".
    if (tex.size() - i == 1) {
        const unsigned v = byte(i) << 16;
        out += kBase64[v >> 18 & 63];
        out += kBase64[v >> 12 & 63];
    } else if (tex.size() - i == 2) {
        const unsigned v = byte(i) << 16 | byte(i + 1) << 8;
        out += kBase64[v >> 18 & 63];
        out += kBase64[v >> 12 & 63];
        out += kBase64[v >> 6 & 63];
    }
    return out;
}

std::optional<std::string> MathPreprocessor::decodeBase64URL(std::string_view payload) {
    std::string text(payload);
    // Goes back to the standard alphabet, so payloads in either alphabet are accepted.
    for (char& c : text) {
        if (c == '-') c = '+';
        else if (c == '_') c = '/';
    }
    while (text.size() % 4) text += '=';
    std::size_t dataLength = text.size();
    while (dataLength > 0 && text[dataLength - 1] == '=' && text.size() - dataLength < 2) --dataLength;
    // A single character beyond the groups of four holds six bits, less than a byte, so the
    // payload can't be whole.
    if (dataLength % 4 == 1) return std::nullopt;
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < dataLength; ++i) {
        const char c = text[i];
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else return std::nullopt;
        // Fewer than eight bits wait from the round before, so at most 13 matter and the mask
        // drops nothing still needed. "eA" gives 30 and 0: after 12 bits the top eight are 0x78,
        // "x", and the four filler bits are left unused.
        acc = (acc << 6 | static_cast<unsigned>(v)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(acc >> bits & 0xFF);
        }
    }
    // The bytes must also be UTF-8. A decoded U+FFFD marks a bad sequence unless the payload
    // really spells that character with its own three bytes.
    for (std::size_t i = 0; i < out.size();) {
        std::size_t len = 0;
        const char32_t c = decodeAt(out, i, len);
        if (c == 0xFFFD && !startsWith(out, i, "\xEF\xBF\xBD")) return std::nullopt;
        i += len;
    }
    return out;
}

std::string MathPreprocessor::math(std::string_view tex, bool display) {
    const std::string payload = base64URL(tex);
    // The blank lines around a display link make it a paragraph of its own; "d" and "i" in the
    // address tell the two forms apart.
    return display ? "\n\n![math](brindlemath://d/" + payload + ")\n\n" : "![math](brindlemath://i/" + payload + ")";
}

std::string MathPreprocessor::preprocess(std::string_view text) {
    if (!hasPotentialMath(text)) return std::string(text);
    // The order matters. The last step leaves fenced and indented blocks untouched, so a math
    // fence or a formula indented by accident has to be turned into ordinary text or a link before
    // it runs.
    return transformOutsideCodeBlocks(repairAccidentalIndentedMath(convertMathFences(text)));
}

std::string MathPreprocessor::convertMathFences(std::string_view input) {
    std::string text(input);
    // The first pass takes the fences marked as math. The second takes bare and "text" fences, but
    // only if their body is one line holding a single dollar formula.
    for (int pass = 0; pass < 2; ++pass) {
        if (text.find("```") == std::string::npos) return text;
        const std::string_view t = text;
        std::string out;
        std::size_t copied = 0, lineStart = 0;
        while (lineStart < t.size()) {
            std::size_t matchEnd = 0;
            std::optional<std::string> link;
            if (auto body = mathFenceOpenAt(t, lineStart, pass == 1)) {
                if (pass == 0) {
                    std::size_t k = *body, chars = 0;
                    while (k < t.size() && chars < 2000) {
                        // Steps before the first test, so the body has at least one character. The
                        // first closing fence within 2000 scalars wins; without one the block
                        // stays as it is.
                        k = nextScalar(t, k);
                        ++chars;
                        if (auto end = fenceCloseAt(t, k)) {
                            const auto inner = trimDollars(textscan::trimWhiteSpace(t.substr(*body, k - *body)));
                            link = MathPreprocessor::math(inner, true);
                            matchEnd = *end;
                            break;
                        }
                    }
                } else {
                    std::size_t i = *body;
                    while (i < t.size() && isSpaceTab(t[i])) ++i;
                    if (i < t.size() && t[i] == '$') {
                        ++i;
                        // The second dollar is optional, so "$x^2$" and "$$x^2$$" both become a
                        // display link for x^2.
                        if (i < t.size() && t[i] == '$') ++i;
                        const std::size_t capStart = i;
                        std::size_t chars = 0;
                        // Runs to 301 at most, one past the limit, so that the test below can tell
                        // a formula that is too long from one of exactly 300.
                        while (i < t.size() && t[i] != '$' && t[i] != '\r' && t[i] != '\n' && chars <= 300) {
                            i = nextScalar(t, i);
                            ++chars;
                        }
                        if (chars >= 1 && chars <= 300 && i < t.size() && t[i] == '$') {
                            const std::size_t capEnd = i;
                            ++i;
                            // "\$?" is greedy but may give its dollar back
                            for (std::size_t j : {i + (i < t.size() && t[i] == '$' ? 1u : 0u), i}) {
                                std::size_t m = j;
                                while (m < t.size() && isSpaceTab(t[m])) ++m;
                                // The closing fence must follow right after the formula's line.
                                // Any further text or second line in the block means it isn't a
                                // formula, and it stays code.
                                if (auto end = fenceCloseAt(t, m)) {
                                    link = MathPreprocessor::math(t.substr(capStart, capEnd - capStart), true);
                                    matchEnd = *end;
                                    break;
                                }
                            }
                        }
                    }
                }
            }
            if (link) {
                out.append(t.substr(copied, lineStart - copied));
                out += *link;
                copied = matchEnd;
                lineStart = matchEnd;
                if (lineStart >= t.size()) break;
                // the match ends before a line break; the next line starts after it
                const auto nl = t.find('\n', lineStart);
                if (nl == std::string_view::npos) break;
                lineStart = nl + 1;
                continue;
            }
            // Nothing matched at this line start; the line stays uncopied until the next link or
            // the end of the pass.
            const auto nl = t.find('\n', lineStart);
            if (nl == std::string_view::npos) break;
            lineStart = nl + 1;
        }
        out.append(t.substr(copied));
        // The second pass reads the result of the first, where the marked fences are already
        // links.
        text = std::move(out);
    }
    return text;
}

bool MathPreprocessor::hasPotentialIndentedLine(std::string_view text) {
    // The first line has no line break before it, so it is tested apart from the rest.
    if (startsWith(text, 0, "    ") || startsWith(text, 0, "\t")) return true;
    return text.find("\n    ") != std::string_view::npos || text.find("\n\t") != std::string_view::npos;
}

std::optional<std::string> MathPreprocessor::removeSingleCodeIndent(std::string_view line) {
    if (startsWith(line, 0, "\t")) {
        const auto rest = line.substr(1);
        // A second level of indent means real code. After a tab up to three spaces may follow,
        // while after four spaces any further blank is refused.
        if (startsWith(rest, 0, "\t") || startsWith(rest, 0, "    ")) return std::nullopt;
        return std::string(rest);
    }
    if (startsWith(line, 0, "    ")) {
        const auto rest = line.substr(4);
        if (!rest.empty() && isSpaceTab(rest[0])) return std::nullopt;
        return std::string(rest);
    }
    return std::nullopt;
}

bool MathPreprocessor::looksLikeSourceCode(std::string_view s) {
    static constexpr std::array<std::string_view, 18> prefixes{
        "let ", "var ", "func ", "class ", "struct ", "enum ", "import ", "return ", "if ",
        "for ", "while ", "switch ", "case ", "print(", "#", "//", "/*", "<"};
    // A hit keeps the line an indented code block, so a formula that happens to look like code is
    // shown as typed.
    for (auto p : prefixes)
        if (startsWith(s, 0, p)) return true;
    return s.find('"') != std::string_view::npos || s.find('`') != std::string_view::npos ||
           (!s.empty() && s.back() == ';');
}

bool MathPreprocessor::looksLikeBareLatexEquation(std::string_view s) {
    static constexpr std::array<std::string_view, 22> commands{
        "\\frac", "\\sum", "\\prod", "\\int", "\\lim", "\\left", "\\right", "\\sqrt", "\\infty", "\\to", "\\cdot",
        "\\times", "\\nabla", "\\epsilon", "\\theta", "\\mathbb", "\\mathrm", "\\begin", "\\end", "\\tfrac", "\\dfrac",
        "\\text"};
    bool any = false;
    for (auto c : commands) any = any || s.find(c) != std::string_view::npos;
    // A command alone isn't enough: "the \sum is large" has no "=" and doesn't start with a
    // backslash, so it stays. "E = \frac{m}{2}" and "\frac{a}{b}" pass.
    return any && (s.find('=') != std::string_view::npos || startsWith(s, 0, "\\"));
}

std::string MathPreprocessor::repairAccidentalIndentedMath(std::string_view text) {
    if (!hasPotentialIndentedLine(text)) return std::string(text);
    std::optional<Fence> fence;
    // The last line outside a fence that wasn't blank, trimmed; blank lines don't reset it, so a
    // list item is still remembered across them.
    std::optional<std::string> previous;
    std::string out;
    out.reserve(text.size() + 16);
    const auto lines = textscan::splitLines(text);
    for (std::size_t n = 0; n < lines.size(); ++n) {
        std::string_view line = lines[n];
        // The "\r" is taken off so that the line tests see the bare line, and is put back below,
        // which keeps "\r\n" files as they were.
        const bool cr = !line.empty() && line.back() == '\r';
        if (cr) line.remove_suffix(1);
        std::string result(line);
        if (fence) {
            if (isClosingFence(line, fence->marker, fence->run)) fence.reset();
        } else if (auto opened = openingFence(line)) {
            fence = opened;
        } else {
            const auto trimmed = textscan::trimSpacesAndTabs(line);
            const auto stripped = removeSingleCodeIndent(line);
            // Under "1. Area:" the indent is what ties the line to its item; without it the list
            // would break.
            if (stripped && previous && isListItem(*previous)) {
                // the continuation of a list item
            } else if (stripped) {
                const std::string candidate(textscan::trimSpacesAndTabs(*stripped));
                if (!candidate.empty() && !looksLikeSourceCode(candidate)) {
                    // A trial run: if some delimiter would be converted, just the indent goes, and
                    // the conversion itself is left to transformOutsideCodeBlocks. "    $x^2$"
                    // becomes "$x^2$". A bare equation has no delimiters to find, so it is given
                    // "$$".
                    if (transform(candidate) != candidate) result = *stripped;
                    else if (looksLikeBareLatexEquation(candidate)) result = "$$" + candidate + "$$";
                }
            }
            if (!trimmed.empty()) previous = std::string(trimmed);
        }
        // Written between lines and not after the last, so no line break is added at the end.
        if (n) out += '\n';
        out += result;
        if (cr) out += '\r';
    }
    return out;
}

bool MathPreprocessor::isIndentedCodeLine(std::string_view line) {
    std::size_t indent;
    if (startsWith(line, 0, "\t")) indent = 1;
    else if (startsWith(line, 0, "    ")) indent = 4;
    else return false;
    auto rest = line.substr(indent);
    std::size_t i = 0;
    while (i < rest.size() && isSpaceTab(rest[i])) ++i;
    // An indented list marker is a nested item and not code, so formulas in nested lists are still
    // converted.
    return listMarkerLength(rest.substr(i)) == 0;
}

// The ranges come out in ascending order and don't overlap, which transformOutsideCodeBlocks needs
// to copy the text in one run.
std::vector<MathPreprocessor::Range> MathPreprocessor::protectedCodeBlockRanges(std::string_view text) {
    std::vector<Range> ranges;
    std::optional<Fence> fence;
    std::size_t fenceStart = 0;
    bool inBlock = false;
    std::size_t blockStart = 0, blockEnd = 0, blockLastLineEnd = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto nl = text.find('\n', start);
        // fullEnd takes in the line break and contentEnd leaves it out, with its "\r": ranges
        // cover whole lines, while the line tests see the content.
        const std::size_t fullEnd = nl == std::string_view::npos ? text.size() : nl + 1;
        std::size_t contentEnd = nl == std::string_view::npos ? text.size() : nl;
        if (contentEnd > start && text[contentEnd - 1] == '\r' && nl != std::string_view::npos) --contentEnd;
        const auto content = text.substr(start, contentEnd - start);
        if (fence) {
            if (isClosingFence(content, fence->marker, fence->run)) {
                ranges.emplace_back(fenceStart, fullEnd);
                fence.reset();
            }
            start = fullEnd;
            continue;
        }
        if (inBlock) {
            const bool blank = isBlank(content);
            // Blank lines don't end an indented block, so two indented parts with an empty line
            // between them form one range.
            if (blank || isIndentedCodeLine(content)) {
                blockEnd = fullEnd;
                if (!blank) blockLastLineEnd = fullEnd;
                start = fullEnd;
                continue;
            }
            // The line that ends the block falls through to the tests below, since it may itself
            // open a fence.
            ranges.emplace_back(blockStart, blockEnd);
            inBlock = false;
        }
        if (auto opened = openingFence(content)) {
            fence = opened;
            fenceStart = start;
        } else if (!isBlank(content) && isIndentedCodeLine(content)) {
            inBlock = true;
            blockStart = start;
            blockEnd = blockLastLineEnd = fullEnd;
        }
        start = fullEnd;
    }
    // An open fence covers the rest of the text, as in Markdown; a reply whose closing fence
    // hasn't arrived yet keeps its code untouched.
    if (fence) ranges.emplace_back(fenceStart, text.size());
    else if (inBlock) ranges.emplace_back(blockStart, blockEnd);
    (void)blockLastLineEnd;
    return ranges;
}

std::vector<MathPreprocessor::Range> MathPreprocessor::inlineCodeSpanRanges(std::string_view s) {
    // The runs of backticks first; each run then finds the next run of its own length through
    // a per-length chain, so unmatched runs never rescan the text.
    struct Run {
        // start and length are bytes, but nextSameLength is an index into runs, with SIZE_MAX for
        // a run that has no partner.
        std::size_t start, length, nextSameLength;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < s.size();) {
        if (s[i] != '`') {
            ++i;
            continue;
        }
        std::size_t n = 0;
        while (i + n < s.size() && s[i + n] == '`') ++n;
        runs.push_back({i, n, SIZE_MAX});
        i += n;
    }
    std::unordered_map<std::size_t, std::size_t> laterRunOfLength;
    // Going backwards, the map holds the nearest later run of each length at the moment a run asks
    // for it.
    for (std::size_t r = runs.size(); r-- > 0;) {
        auto [it, fresh] = laterRunOfLength.try_emplace(runs[r].length, r);
        if (!fresh) {
            runs[r].nextSameLength = it->second;
            it->second = r;
        }
    }
    std::vector<Range> ranges;
    for (std::size_t r = 0; r < runs.size();) {
        const std::size_t close = runs[r].nextSameLength;
        if (close == SIZE_MAX) {
            ++r; // no partner: ordinary text
            continue;
        }
        ranges.emplace_back(runs[r].start, runs[close].start + runs[close].length);
        // Runs between the two are content of the span and are jumped over: "`a``b`" has runs of
        // 1, 2 and 1, the first pairs with the third, and the range is 0 to 6.
        r = close + 1;
    }
    return ranges;
}

std::string MathPreprocessor::transformOutsideCodeBlocks(std::string_view text) {
    // Without a fence or an indented line there is nothing to protect, and the line scan is saved.
    if (text.find("```") == std::string_view::npos && text.find("~~~") == std::string_view::npos &&
        !hasPotentialIndentedLine(text))
        return transformOutsideInlineCode(text);
    std::string out;
    std::size_t pos = 0;
    for (const auto& [a, b] : protectedCodeBlockRanges(text)) {
        // Each stretch between blocks is rewritten by itself, so a delimiter before a block can't
        // pair with one after it.
        out += transformOutsideInlineCode(text.substr(pos, a - pos));
        out.append(text.substr(a, b - a));
        pos = b;
    }
    out += transformOutsideInlineCode(text.substr(pos));
    return out;
}

std::string MathPreprocessor::transformOutsideInlineCode(std::string_view stretch) {
    const auto spans = inlineCodeSpanRanges(stretch);
    if (spans.empty()) return transform(stretch);
    std::string out;
    std::size_t pos = 0;
    for (const auto& [a, b] : spans) {
        // The same holds for inline code: in "$a `b` c$" the two dollars land in different pieces
        // and both stay text.
        out += transform(stretch.substr(pos, a - pos));
        out.append(stretch.substr(a, b - a));
        pos = b;
    }
    out += transform(stretch.substr(pos));
    return out;
}

bool MathPreprocessor::isStandalone(std::string_view text, std::size_t begin, std::size_t end) {
    // Looks outward from both ends of the match, delimiters included, to the nearest line break.
    // The formula itself may span several lines, and the start and end of the text count as line
    // ends.
    for (std::size_t i = begin; i > 0 && text[i - 1] != '\n'; --i)
        if (text[i - 1] != ' ' && text[i - 1] != '\t' && text[i - 1] != '\r') return false;
    for (std::size_t i = end; i < text.size() && text[i] != '\n'; ++i)
        if (text[i] != ' ' && text[i] != '\t' && text[i] != '\r') return false;
    return true;
}

std::string MathPreprocessor::transform(std::string_view piece) {
    if (!hasPotentialMath(piece)) return std::string(piece);
    std::string text(piece);
    // The double dollar goes first, or the single-dollar step would read its two halves as
    // delimiters of their own.
    if (text.find("$$") != std::string::npos) text = replaceDelimited(text, "$$", "$$", 2000, true);
    if (text.find("\\[") != std::string::npos) text = replaceDelimited(text, "\\[", "\\]", 2000, true);
    if (text.find("\\(") != std::string::npos) text = replaceDelimited(text, "\\(", "\\)", 300, false);
    text = replacingSingleDollarMath(text);
    text = wrapUnicodeBigOperators(text);
    // Comes last, so that a \boxed inside delimiters is already encoded within its link and just
    // the bare ones are left to find.
    return convertBareBoxed(text);
}

std::string MathPreprocessor::replacingSingleDollarMath(std::string_view t) {
    if (t.find('$') == std::string_view::npos) return std::string(t);
    std::string out;
    out.reserve(t.size());
    std::size_t pos = 0;
    while (true) {
        const auto d = t.find('$', pos);
        if (d == std::string_view::npos) {
            out.append(t.substr(pos));
            return out;
        }
        out.append(t.substr(pos, d - pos));
        // An escaped dollar, or one with nothing after it, can't open a formula and is written out
        // as it is.
        if (escapedAt(t, d) || d + 1 >= t.size()) {
            out += '$';
            pos = d + 1;
            continue;
        }
        // look for the closing dollar within 141 characters on the same line
        std::optional<std::size_t> close;
        std::size_t k = d + 1, chars = 0;
        // Finds a close after at most 140 scalars. The trimmed formula may have no more than 120,
        // so the rest is room for blanks at its ends.
        while (k < t.size() && chars < 141) {
            const char c = t[k];
            if (c == '\n' || c == '\r') break;
            if (c == '$' && !escapedAt(t, k)) {
                close = k;
                break;
            }
            k = nextScalar(t, k);
            ++chars;
        }
        if (!close) {
            out += '$';
            pos = d + 1;
            continue;
        }
        const std::size_t after = *close + 1;
        std::optional<char32_t> next;
        if (after < t.size()) {
            std::size_t len = 0;
            next = decodeAt(t, after, len);
        }
        // A digit after the closing dollar means an amount of money: in "$5 or $10" the second
        // dollar belongs to the 10.
        if (next && *next >= U'0' && *next <= U'9') {
            out += '$';
            pos = d + 1;
            continue;
        }
        const auto content = t.substr(d + 1, *close - d - 1);
        const auto latex = textscan::trimSpacesAndTabs(content);
        const bool trailingSpace = !content.empty() && isSpaceTab(content.back());
        const bool nextIsAlnum = next && textscan::isLetterOrNumber(*next);
        std::optional<std::string> rendered;
        // The tests look at the untrimmed content, because the blank before the closing dollar is
        // what tells "$HOME and $PATH" from a formula.
        const bool candidate = !latex.empty() && textscan::characterCount(latex) <= 120 &&
                               !closesIntoAWord(content, next) && !isSpacedWord(content);
        if (candidate) rendered = renderSingleDollarMath(latex, trailingSpace, nextIsAlnum);
        if (!rendered) {
            // Gives up the opener alone, so the dollar that failed as a close can still open. In
            // "costs $5 and $x$" the first pair is rejected because "x" follows a space and a
            // dollar, and "$x$" is then converted.
            out += '$';
            pos = d + 1;
            continue;
        }
        out += *rendered;
        pos = after;
    }
}

std::optional<std::string> MathPreprocessor::renderSingleDollarMath(std::string_view latex,
                                                                    bool hasTrailingSpaceBeforeClose, bool nextIsAlnum) {
    // prose-like math: "[A-Za-z0-9'\[\](),=+\-*\/×·. ]{1,60}" with a Latin letter
    bool proseChars = true, hasLetter = false, hasSpace = false, hasOperator = false;
    // One pass gathers the facts for the choice below: italic text for simple formulas, plain text
    // for a lone number, a link for the rest, or nothing, which leaves the dollars in place.
    std::size_t chars = 0;
    for (std::size_t i = 0; i < latex.size();) {
        std::size_t len = 0;
        const char32_t c = decodeAt(latex, i, len);
        i += len;
        ++chars;
        const bool op = c == U'=' || c == U'+' || c == U'-' || c == U'*' || c == U'/' || c == U'×' || c == U'·';
        const bool ok = (c < 0x80 && (isLatin(static_cast<char>(c)) || isDigit(static_cast<char>(c)))) || op ||
                        c == U'\'' || c == U'[' || c == U']' || c == U'(' || c == U')' || c == U',' || c == U'.' ||
                        c == U' ';
        proseChars = proseChars && ok;
        hasLetter = hasLetter || (c < 0x80 && isLatin(static_cast<char>(c)));
        hasSpace = hasSpace || c == U' ';
        hasOperator = hasOperator || op;
    }
    if (proseChars && chars >= 1 && chars <= 60 && hasLetter && !(hasTrailingSpaceBeforeClose && nextIsAlnum)) {
        // "x" and "a + b" become italic letters that flow with the text. "a b" has a space and no
        // operator, so it looks like words and ends as nothing further down.
        if (!hasSpace || hasOperator) return mathItalic(latex);
    }
    if (proseChars && hasLetter && hasSpace && !hasOperator && spacesOnlyAfterCommas(latex))
        return mathItalic(latex); // a tuple or an interval of variables: "(x, y)", "[a, b]", "f(x, y)"
    if (!looksLikePairedPipeAbs(latex) && !containsMathUnicode(latex) && !containsGreek(latex)) {
        // A TeX character is proof enough for a link, as in "x^2". Without one, just arithmetic on
        // numbers is left to accept.
        if (latex.find_first_of("\\^_{}<>") == std::string_view::npos) {
            // Arithmetic and intervals of numbers: "2 + 15 = 17", "[0, 1]", "-1"
            switch (numericFormula(latex)) {
            case Numeric::none: return std::nullopt;
            // A lone number needs no image: "-1" is written as text with a real minus sign.
            case Numeric::number: return withMinusSign(latex);
            case Numeric::formula: break;
            }
        }
    }
    return MathPreprocessor::math(latex, false);
}

std::string MathPreprocessor::mathItalic(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        const char32_t c = decodeAt(s, i, len);
        // Maps letters into Unicode's mathematical italic block, where "a" is U+1D44E. The place
        // for "h", U+1D455, is reserved there, so it takes U+210E. Digits, brackets and operators
        // are copied as they are.
        if (c >= U'A' && c <= U'Z') textscan::appendScalar(out, 0x1D434 + (c - U'A'));
        else if (c == U'h') textscan::appendScalar(out, 0x210E);
        else if (c >= U'a' && c <= U'z') textscan::appendScalar(out, 0x1D44E + (c - U'a'));
        else if (c == U'\'') textscan::appendScalar(out, 0x2032);
        else out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

bool MathPreprocessor::looksLikePairedPipeAbs(std::string_view s) {
    std::size_t bars = 0;
    for (char c : s) bars += c == '|';
    // The bars must pair up, so an odd number is refused.
    if (bars < 2 || bars % 2) return false;
    // An operator or TeX sign settles it, as in "|x+1|", and so does a call such as "|f(x)|"
    // below. Otherwise there must be exactly two bars with simple content between them, as in
    // "|x|".
    if (s.find_first_of("=+-*/^_{}\\<>") != std::string_view::npos) return true;
    for (std::size_t i = 0; i + 1 < s.size(); ++i)
        if (isLatin(s[i]) && s[i + 1] == '(') return true;
    if (bars != 2) return false;
    // "\|[A-Za-z0-9'\[\](),. ]+\|"
    const auto a = s.find('|'), b = s.find('|', a + 1);
    // "||" has nothing between its bars.
    if (b == a + 1) return false;
    for (std::size_t i = a + 1; i < b; ++i) {
        const char c = s[i];
        if (!(isLatin(c) || isDigit(c) || c == '\'' || c == '[' || c == ']' || c == '(' || c == ')' || c == ',' ||
              c == '.' || c == ' '))
            return false;
    }
    return true;
}

bool MathPreprocessor::containsMathUnicode(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        std::size_t len = 0;
        const char32_t c = decodeAt(s, i, len);
        if (textscan::isMathScalar(c)) return true;
        i += len;
    }
    return false;
}

std::string MathPreprocessor::wrapUnicodeBigOperators(std::string_view t) {
    std::string out;
    std::size_t copied = 0;
    for (std::size_t i = 0; i < t.size();) {
        // ASCII and continuation bytes can't begin one of the operators, so they are passed
        // without decoding.
        if (static_cast<unsigned char>(t[i]) < 0xC0) {
            ++i;
            continue;
        }
        std::size_t len = 0;
        const char32_t c = decodeAt(t, i, len);
        std::string_view command;
        if (c == 0x3A3 || c == 0x2211) command = "\\sum";
        else if (c == 0x3A0 || c == 0x220F) command = "\\prod";
        else if (c == 0x222B) command = "\\int";
        if (command.empty()) {
            i += len;
            continue;
        }
        const std::size_t s = i + len;
        std::optional<std::size_t> end;
        // Takes the scripts in either order, the second one being optional; the limits of 80 and
        // 40 go with the mark and not with the position.
        if (auto sub = scriptAt(t, s, '_', 80)) {
            end = sub;
            if (auto sup = scriptAt(t, *sub, '^', 40)) end = sup;
        } else if (auto sup = scriptAt(t, s, '^', 40)) {
            end = sup;
            if (auto sub2 = scriptAt(t, *sup, '_', 80)) end = sub2;
        }
        std::optional<std::string> link;
        // Without a braced script the operator stays a plain character. With one the scripts are
        // kept as written: "∑_{i=1}^{n}" becomes a link for "\sum_{i=1}^{n}".
        if (end) link = MathPreprocessor::math(std::string(command) + std::string(t.substr(s, *end - s)), false);
        if (!link) {
            i += len;
            continue;
        }
        out.append(t.substr(copied, i - copied));
        out += *link;
        // Goes on after the scripts, so their content isn't searched for operators again.
        copied = i = *end;
    }
    out.append(t.substr(copied));
    return out;
}

std::string MathPreprocessor::convertBareBoxed(std::string_view t) {
    static constexpr std::string_view kBoxed = "\\boxed{";
    std::string out;
    std::size_t pos = 0;
    while (true) {
        const auto start = t.find(kBoxed, pos);
        if (start == std::string_view::npos) break;
        // The depth starts at 1 for the brace that is part of the search text. In
        // "\boxed{\frac{1}{2}}" the inner pairs go to 2 and back, and the last brace is met at
        // depth 1.
        std::size_t depth = 1, i = start + kBoxed.size();
        std::optional<std::size_t> close;
        for (; i < t.size(); ++i) {
            if (t[i] == '{') ++depth;
            else if (t[i] == '}') {
                if (depth == 1) {
                    close = i;
                    break;
                }
                --depth;
            }
        }
        // A box that isn't closed ends the search; the text from pos on is copied as it stands.
        if (!close) break;
        const std::size_t end = *close + 1;
        out.append(t.substr(pos, start - pos));
        // The whole command goes into the link, "\boxed" and both braces included, so the frame is
        // part of the formula.
        out += MathPreprocessor::math(t.substr(start, end - start), false);
        pos = end;
    }
    out.append(t.substr(pos));
    return out;
}

} // namespace brindle
