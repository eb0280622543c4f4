// The actions of the unit machines "pu", "pu-2" and "pu-9,9".
#include "Vandrel/Chemistry/ChemActions.h"
#include "Vandrel/Chemistry/ChemEngine.h"
#include "Vandrel/Chemistry/ChemText.h"

namespace vandrel::ChemActions {

namespace {

void appendAll(ChemValues& out, ChemValues more) {
    for (auto& v : more) out.push_back(std::move(v));
}

// An empty sign adds nothing, and a sign other than the two plus-minus spellings is passed on
// unchanged.
void signItem(ChemValues& out, const std::string& sign) {
    if (sign == "+-" || sign == "+/-") out.push_back(ChemValue::string("\\pm "));
    else if (!sign.empty()) out.push_back(ChemValue::string(sign));
}

// Strips spaces and tabs only, so unlike chemtext::trimSpace it leaves line breaks and Unicode
// spaces in place.
std::string_view trimSpacesTabs(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

/// The inside of a text that is one whole braced group with a single-text token.
struct Braced {
    bool whole = false;   // one braced group from start to end
    bool single = false;  // its token is one text
    std::string inside;
};
Braced bracedGroup(const ChemData& data, std::string_view text) {
    Braced out;
    auto hit = matchNamed(data, "{(...)}", text);
    // A match that leaves input behind does not count: the group has to span the whole text.
    if (!hit || hit->remainder < text.size()) return out;
    out.whole = true;
    out.single = !hit->token.isList;
    if (out.single) out.inside = hit->token.s;
    return out;
}

} // namespace

// Rewrites "^o", "^{o}" or the degree sign, when directly followed by the unit letter, as a raised
// circle: "5^oC" with unit 'C' becomes "5{}^{\circ}C". The empty group gives the circle its own
// base. Anything else is copied byte by byte.
std::string replaceCelsius(std::string_view text, char unit) {
    // Every form starts with '^' or with C2, the first byte of the degree sign, so a text with
    // neither needs no scan.
    if (text.find('^') == std::string_view::npos && text.find('\xC2') == std::string_view::npos)
        return std::string(text);
    const std::string replacement = std::string("{}^{\\circ}") + unit;
    std::string out;
    out.reserve(text.size() + 16);
    for (size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '^') {
            if (text.size() - i >= 3 && text[i + 1] == 'o' && text[i + 2] == unit) {
                out += replacement;
                i += 3;
            } else if (text.size() - i >= 5 && text.substr(i + 1, 3) == "{o}" && text[i + 4] == unit) {
                out += replacement;
                i += 5;
            } else {
                out += c;
                ++i;
            }
        } else if (c == '\xC2' && text.size() - i >= 3 && text[i + 1] == '\xB0' && text[i + 2] == unit) {
            out += replacement;
            i += 3;
        } else {
            out += c;
            ++i;
        }
    }
    return out;
}

// The list holds sign, number, uncertainty, two places for the multiplication mark, and exponent.
// For "+-", "1.2", "", "", "e", "3" the result is \pm, the items of 1.2, a cdot record and
// "10^{3}".
ChemValues puEnumber(const ChemData& data, const ChemMatchToken& m) {
    if (!m.isList) return {};
    const auto& e = m.a;
    static const std::string none;
    // Places past the end of a short list read as empty. The shared empty string is static so that
    // the returned reference stays valid.
    auto el = [&](size_t i) -> const std::string& { return i < e.size() ? e[i] : none; };
    ChemValues out;
    signItem(out, el(0));
    if (!el(1).empty()) {
        appendAll(out, ChemEngine::goMachine(data, el(1), "pu-9,9"));
        const std::string& unc = el(2);
        if (!unc.empty()) {
            // An uncertainty with a decimal mark or separator takes the same route as the number,
            // so both are set alike; otherwise it is copied.
            if (unc.find_first_of(",.") != std::string::npos) appendAll(out, ChemEngine::goMachine(data, unc, "pu-9,9"));
            else out.push_back(ChemValue::string(unc));
        }
        std::string_view x = trimSpacesTabs(el(4));
        // The mark in place 4 wins, and place 3 is used only when that one is blank.
        if (x.empty()) x = trimSpacesTabs(el(3));
        // "e" and a leading "*" give a dot, any other mark a times sign. A number without a mark
        // ends here, so its exponent place is not read; without a number, the power of ten can
        // stand alone.
        if (x == "e" || (!x.empty() && x.front() == '*')) out.push_back(ChemValue::record("cdot"));
        else if (!x.empty()) out.push_back(ChemValue::record("times"));
        else return out;
    }
    if (e.size() > 5 && !e[5].empty()) out.push_back(ChemValue::string("10^{" + e[5] + "}"));
    return out;
}

// Entries are sign, base and exponent. "-", "10", "3" gives "-", the items of 10 and "^{3}"; a
// list of two ends after the base.
ChemValues puNumberPow(const ChemData& data, const ChemMatchToken& m) {
    if (!m.isList) return {};
    ChemValues out;
    signItem(out, m.a.empty() ? std::string() : m.a[0]);
    if (m.a.size() < 2) return out;
    appendAll(out, ChemEngine::goMachine(data, m.a[1], "pu-9,9"));
    if (m.a.size() == 2) return out;
    out.push_back(ChemValue::string("^{" + m.a[2] + "}"));
    return out;
}

// Without a q text, d goes on to the "pu-2" machine. Otherwise both texts run through "pu" again
// and are joined as a fraction for "//" or with a slash for any other operator.
ChemValues puOutput(const ChemData& data, ChemBuffer& b) {
    std::string D = b.d ? *b.d : std::string();
    std::string Q = b.q ? *b.q : std::string();
    if (auto g = bracedGroup(data, D); g.whole && g.single) D = g.inside;
    if (auto g = bracedGroup(data, Q); g.whole && g.single) Q = g.inside;
    // Each call handles one unit letter, so a text that holds both needs two passes.
    D = replaceCelsius(replaceCelsius(D, 'C'), 'F');
    Q = replaceCelsius(replaceCelsius(Q, 'C'), 'F');
    ChemValues out;
    if (!Q.empty()) {
        ChemValues d = ChemEngine::goMachine(data, D, "pu");
        ChemValues q = ChemEngine::goMachine(data, Q, "pu");
        if (b.o && *b.o == "//") {
            ChemValue v = ChemValue::record("pu-frac");
            v.fields.push_back({"p1", ChemValue::array(std::move(d))});
            v.fields.push_back({"p2", ChemValue::array(std::move(q))});
            out.push_back(std::move(v));
        } else {
            // One item on each side gives a tight "/"; more on either side gives " / " with space
            // around it. The sizes must be read before the lists are moved away below.
            const bool spaced = d.size() > 1 || q.size() > 1;
            appendAll(out, std::move(d));
            out.push_back(ChemValue::record(spaced ? " / " : "/"));
            appendAll(out, std::move(q));
        }
    } else {
        out = ChemEngine::goMachine(data, D, "pu-2");
    }
    // d, q and o are read from the buffer above, so the reset has to come last.
    b.resetFull();
    return out;
}

// A unit text that is one whole braced group is parsed again by "pu" from its inside, and any
// other text becomes a single rm record. With no pending rm the buffer is still reset.
ChemValues pu2Output(const ChemData& data, ChemBuffer& b) {
    if (!b.rm) {
        b.resetFull();
        return {};
    }
    const std::string rm = *b.rm;
    b.rm.reset();
    ChemValues out;
    const Braced g = bracedGroup(data, rm);
    if (g.whole) {
        if (g.single) out = ChemEngine::goMachine(data, g.inside, "pu");
    } else {
        out.push_back(rec("rm", {{"p1", rm}}));
    }
    b.resetFull();
    return out;
}

// Splits more than four characters into groups of three, with the short group first or last.
// "1234567" gives 1, 234, 567 when reverseTriplets is true and 123, 456, 7 when it is false.
ChemValues pu99Out(ChemBuffer& b, bool reverseTriplets) {
    // The views in chars point into this copy, so it must be taken before the reset and live until
    // the groups are built.
    const std::string text = b.text ? *b.text : std::string();
    b.resetFull();
    const auto chars = chemtext::graphemes(text);
    const size_t n = chars.size();
    if (n <= 4) return {ChemValue::string(text)};
    std::vector<size_t> sizes;
    if (reverseTriplets) {
        // A remainder of 0 means a full first group, so six characters split 3 and 3. What is left
        // is then a multiple of three, and the unsigned countdown below ends exactly at 0.
        const size_t first = n % 3 == 0 ? 3 : n % 3;
        sizes.push_back(first);
        for (size_t left = n - first; left > 0; left -= 3) sizes.push_back(3);
    } else {
        for (size_t left = n; left > 0;) {
            const size_t take = left >= 3 ? 3 : left;
            sizes.push_back(take);
            left -= take;
        }
    }
    ChemValues out;
    size_t at = 0;
    for (size_t g = 0; g < sizes.size(); ++g) {
        if (g > 0) out.push_back(ChemValue::record("1000 separator"));
        std::string group;
        for (size_t k = 0; k < sizes[g]; ++k) group += chars[at + k];
        at += sizes[g];
        out.push_back(ChemValue::string(std::move(group)));
    }
    return out;
}

// A name counts only for its own machine, so "output" leads to different actions in "pu" and
// "pu-2". An unknown pair gives nullptr.
ChemActionFn unitResolve(std::string_view machine, std::string_view t) {
    if (machine == "pu") {
        if (t == "enumber") return CHEM_ACTION { return puEnumber(data, m); };
        if (t == "number^") return CHEM_ACTION { return puNumberPow(data, m); };
        if (t == "space") return CHEM_ACTION { return {ChemValue::record("pu-space-1")}; };
        if (t == "output") return CHEM_ACTION { return puOutput(data, b); };
    } else if (machine == "pu-2") {
        if (t == "cdot") return CHEM_ACTION { return {ChemValue::record("tight cdot")}; };
        if (t == "^(-1)")
            return CHEM_ACTION {
                // The exponent joins the pending unit text instead of being output at once: "s"
                // with "-1" becomes "s^{-1}", which pu2Output later handles as one text.
                b.rm = (b.rm ? *b.rm : std::string()) + "^{" + firstText(m) + "}";
                return {};
            };
        if (t == "space") return CHEM_ACTION { return {ChemValue::record("pu-space-2")}; };
        if (t == "output") return CHEM_ACTION { return pu2Output(data, b); };
    } else if (machine == "pu-9,9") {
        if (t == "comma") return CHEM_ACTION { return {ChemValue::record("commaDecimal")}; };
        if (t == "output-0") return CHEM_ACTION { return pu99Out(b, true); };
        if (t == "output-o") return CHEM_ACTION { return pu99Out(b, false); };
    }
    return nullptr;
}

} // namespace vandrel::ChemActions
