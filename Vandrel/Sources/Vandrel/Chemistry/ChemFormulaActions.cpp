// The actions of the formula machine "ce" and of its helper machines.
#include "Vandrel/Chemistry/ChemActions.h"
#include "Vandrel/Chemistry/ChemEngine.h"
#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Chemistry/ChemText.h"

namespace vandrel::ChemActions {

namespace {

// An unset field reads as empty text, which goMachine turns into an empty list.
std::string val(const std::optional<std::string>& f) { return f ? *f : std::string(); }

ChemValues run(const ChemData& data, const std::optional<std::string>& field, const char* machine) {
    return ChemEngine::goMachine(data, val(field), machine);
}

// The lists come in as pointers because elements of an initializer list are const and could only
// be copied. Their contents are moved out, so the caller must not use them afterwards.
ChemValue withLists(std::string type, std::initializer_list<std::pair<const char*, ChemValues*>> lists) {
    ChemValue v = ChemValue::record(std::move(type));
    for (const auto& [k, l] : lists) v.fields.push_back({k, ChemValue::array(std::move(*l))});
    return v;
}

// Without a value any integer option counts, 0 included; with one, only that integer does.
bool isInt(const std::optional<ChemOption>& o, std::optional<int64_t> value = std::nullopt) {
    return o && o->kind == ChemOption::Kind::integer && (!value || o->i == *value);
}

void appendAll(ChemValues& out, ChemValues more) {
    for (auto& v : more) out.push_back(std::move(v));
}

/// The label of an arrow: "M" as math, "T" as text, anything else as a formula.
ChemValues arrowLabel(const ChemData& data, const std::optional<std::string>& kind, const std::optional<std::string>& text) {
    // An unset kind takes the formula branch. "T" yields a text record even for a missing label,
    // while the other two branches yield an empty list for it.
    if (kind && *kind == "M") return run(data, text, "tex-math");
    if (kind && *kind == "T") return {rec("text", {{"p1", val(text)}})};
    return run(data, text, "ce");
}

/// A pair token: elements 0 and 1, or the two errors for a single text and a short list.
std::pair<std::string, std::string> pair(const ChemMatchToken& m, const char* single, const char* shortList) {
    // The list check comes first because a single text has no elements to index. The two messages
    // let the caller name its own action in the error.
    if (!m.isList) throw ChemError::msg(single);
    if (m.a.size() < 2) throw ChemError::msg(shortList);
    return {m.a[0], m.a[1]};
}

// Both arguments are complete formulas of their own: each runs through "ce" with a fresh buffer,
// so nothing collected in the calling run leaks into them or is changed by them.
ChemValues twoArg(const ChemData& data, const ChemMatchToken& m, const char* type, const char* single,
                  const char* shortList) {
    auto [e0, e1] = pair(m, single, shortList);
    ChemValues p1 = ChemEngine::goMachine(data, e0, "ce");
    ChemValues p2 = ChemEngine::goMachine(data, e1, "ce");
    return {withLists(type, {{"p1", &p1}, {"p2", &p2}})};
}

// The first element is the colour and stays raw text. The second runs through the machine the
// caller names, so coloured content inside "pq" or "bd" keeps the rules of that machine.
ChemValues colorOutput(const ChemData& data, const ChemMatchToken& m, const char* machine, const char* single) {
    auto [e0, e1] = pair(m, single, "color-output len");
    ChemValues c2 = ChemEngine::goMachine(data, e1, machine);
    ChemValue v = ChemValue::record("color");
    v.fields.push_back({"color1", ChemValue::string(e0)});
    v.fields.push_back({"color2", ChemValue::array(std::move(c2))});
    return {std::move(v)};
}

} // namespace

// Empty text also gives true, so a caller that needs at least one digit has to test for emptiness
// itself, as ceOAfterD does.
bool isAllAsciiDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// Flushes the buffer into output items. A pending arrow wins over everything else, then an empty
// buffer yields nothing, and otherwise the fields become one "chemfive" record. Each of these
// paths ends in a soft clear, so callers may refill the fields right after the call but must save
// beforehand whatever they want to keep.
ChemValues ceOutput(const ChemData& data, ChemBuffer& b, const std::optional<ChemOption>& entity) {
    if (!isEmpty(b.r)) {
        // The labels and the arrow text are taken before the clear, which would wipe them.
        ChemValues rd = arrowLabel(data, b.rdt, b.rd);
        ChemValues rq = arrowLabel(data, b.rqt, b.rq);
        const std::string r = *b.r;
        b.clearSoft();
        ChemValue v = ChemValue::record("arrow");
        v.fields.push_back({"r", ChemValue::string(r)});
        v.fields.push_back({"rd", ChemValue::array(std::move(rd))});
        v.fields.push_back({"rq", ChemValue::array(std::move(rq))});
        return {std::move(v)};
    }
    // An integer option forces a record even when the six fields are empty. Without it a pending
    // sb is dropped here and no "entitySkip" appears.
    if (isEmpty(b.a) && isEmpty(b.b) && isEmpty(b.p) && isEmpty(b.o) && isEmpty(b.q) && isEmpty(b.d) && !isInt(entity)) {
        b.clearSoft();
        return {};
    }
    ChemValues out;
    if (b.sb) out.push_back(ChemValue::record("entitySkip"));
    // "kv" is provisional. It becomes "oxidation" when d fits that pattern, is dropped when it
    // does not and q is empty, and stays "kv" when q is filled. The decision must precede the
    // choice of machine for d below.
    if (!isEmpty(b.o) && b.dType && *b.dType == "kv") {
        if (matchNamed(data, "d-oxidation$", val(b.d))) b.dType = "oxidation";
        else if (isEmpty(b.q)) b.dType.reset();
    }
    if (isEmpty(b.o)) {
        // A value standing alone in a is the main text, not a prefix: a = "2" moves to o and runs
        // through machine "o". With the integer option 2 neither branch applies and it stays in a.
        if (isEmpty(b.q) && isEmpty(b.d) && isEmpty(b.b) && isEmpty(b.p) && !isInt(entity, 2)) {
            b.o = b.a;
            b.a.reset();
        } else if (isEmpty(b.q) && isEmpty(b.d) && (!isEmpty(b.b) || !isEmpty(b.p))) {
            b.o = b.a;
            b.d = b.b;
            b.q = b.p;
            b.a.reset();
            b.b.reset();
            b.p.reset();
        }
    }
    // These runs use buffers of their own and leave b untouched, so their order affects only which
    // error would surface first.
    ChemValues a = run(data, b.a, "a");
    ChemValues bb = run(data, b.b, "bd");
    ChemValues p = run(data, b.p, "pq");
    ChemValues o = run(data, b.o, "o");
    ChemValues q = run(data, b.q, "pq");
    ChemValues d = run(data, b.d, (b.dType && *b.dType == "oxidation") ? "oxidation" : "bd");
    ChemValue five = withLists("chemfive", {{"a", &a}, {"b", &bb}, {"p", &p}, {"o", &o}, {"q", &q}, {"d", &d}});
    // The type is added only when set, so a reader of the record has to expect it to be absent.
    if (b.dType) five.fields.push_back({"dType", ChemValue::string(*b.dType)});
    out.push_back(std::move(five));
    b.clearSoft();
    return out;
}

// Digits waiting in d are taken as belonging to the next entity, not to the one being flushed.
// With o = "X", d = "2" and the match "Y", X goes out without d, and the buffer then holds b = "2"
// and o = "Y".
ChemValues ceOAfterD(const ChemData& data, ChemBuffer& b, const ChemMatchToken& m) {
    ChemValues out;
    if (!isEmpty(b.d) && isAllAsciiDigits(*b.d)) {
        const std::string digits = *b.d;
        b.d.reset();
        out = ceOutput(data, b, std::nullopt);
        // Set only now, because ceOutput has just cleared every text field.
        b.b = digits;
    } else {
        out = ceOutput(data, b, std::nullopt);
    }
    cat(b.o, m);
    return out;
}

// After a leading bond the sign is another bond, so the buffer is flushed ahead of it. Otherwise
// the sign replaces d and waits there for the next flush.
ChemValues ceChargeOrBond(const ChemData& data, ChemBuffer& b, const ChemMatchToken& m) {
    if (b.beginsWithBond) {
        ChemValues out = ceOutput(data, b, std::nullopt);
        out.push_back(rec("bond", {{"kind_", "-"}}));
        return out;
    }
    b.d = joined(m);
    return {};
}

// Decides what a sign after o or d means: a hyphen after an orbital or a single letter, part of a
// charge after digits in d, or else a bond. Hyphen and bond records follow the flushed entity,
// keeping the order of the text.
ChemValues ceAfterOD(const ChemData& data, ChemBuffer& b, const ChemMatchToken& m, bool isAfterD) {
    const std::string t = joined(m);
    const std::string w = val(b.o);
    const auto c1 = matchNamed(data, "orbital", w);
    const auto c2 = matchNamed(data, "one lowercase greek letter $", w);
    const auto c3 = matchNamed(data, "one lowercase latin letter $", w);
    const auto c4 = matchNamed(data, "$one lowercase latin letter$ $", w);
    const bool hyphen = t == "-" && ((c1 && c1->remainder >= w.size()) || c2 || c3 || c4);
    if (hyphen) {
        // When o stands alone and matches as a Latin letter but not as an orbital, it is wrapped
        // as math: "n" becomes "$n$".
        if (isEmpty(b.a) && isEmpty(b.b) && isEmpty(b.p) && isEmpty(b.d) && isEmpty(b.q) && !c1 && c3)
            b.o = "$" + w + "$";
        ChemValues out = ceOutput(data, b, std::nullopt);
        out.push_back(ChemValue::record("hyphen"));
        return out;
    }
    const std::string d = val(b.d);
    const auto c5 = matchNamed(data, "digits", d);
    // The digits must fill all of d. With d = "2" and the match "-", d becomes "2-" and no bond is
    // emitted.
    if (c5 && c5->remainder >= d.size() && isAfterD) {
        b.d = d + t;
        return ceOutput(data, b, std::nullopt);
    }
    ChemValues out = ceOutput(data, b, std::nullopt);
    out.push_back(rec("bond", {{"kind_", "-"}}));
    return out;
}

// The "L" form needs a blank after the comma and level 0: ", " gives L there, but M inside a
// parenthesis, and "," without a blank gives M at any level. Either way the blank is left out of
// p1.
ChemValues ceComma(const ChemBuffer& b, const ChemMatchToken& m) {
    const std::string t = joined(m);
    const std::string u(chemtext::trimSpaceEnd(t));
    if (u != t && b.parenthesisLevel == 0) return {rec("comma enumeration L", {{"p1", u}})};
    return {rec("comma enumeration M", {{"p1", u}})};
}

// Returns plain function pointers, so the bodies capture nothing and read the option from spec
// when they run. A null result lets the lookup go on to the shared actions.
ChemActionFn formulaResolve(std::string_view machine, std::string_view t) {
    if (machine == "ce") {
        if (t == "output") return CHEM_ACTION { return ceOutput(data, b, spec.option); };
        if (t == "o after d") return CHEM_ACTION { return ceOAfterD(data, b, m); };
        if (t == "d= kv")
            return CHEM_ACTION {
                b.d = joined(m);
                b.dType = "kv";
                return {};
            };
        if (t == "charge or bond") return CHEM_ACTION { return ceChargeOrBond(data, b, m); };
        if (t == "- after o/d")
            return CHEM_ACTION {
                // A missing option, or one that is not boolean, counts as false.
                const bool afterD = spec.option && spec.option->kind == ChemOption::Kind::boolean && spec.option->b;
                return ceAfterOD(data, b, m, afterD);
            };
        if (t == "a to o")
            return CHEM_ACTION {
                b.o = b.a;
                b.a.reset();
                return {};
            };
        if (t == "sb=true") return CHEM_ACTION { b.sb = true; return {}; };
        if (t == "sb=false") return CHEM_ACTION { b.sb = false; return {}; };
        if (t == "beginsWithBond=true") return CHEM_ACTION { b.beginsWithBond = true; return {}; };
        if (t == "beginsWithBond=false") return CHEM_ACTION { b.beginsWithBond = false; return {}; };
        if (t == "parenthesisLevel++")
            return CHEM_ACTION {
                // Stops at the largest value, since overflow of a signed integer is undefined.
                if (b.parenthesisLevel < INT64_MAX) ++b.parenthesisLevel;
                return {};
            };
        if (t == "parenthesisLevel--")
            return CHEM_ACTION {
                if (b.parenthesisLevel > INT64_MIN) --b.parenthesisLevel;
                return {};
            };
        if (t == "state of aggregation")
            return CHEM_ACTION {
                ChemValues p1 = ChemEngine::goMachine(data, joined(m), "o");
                return {withLists("state of aggregation", {{"p1", &p1}})};
            };
        if (t == "comma") return CHEM_ACTION { return ceComma(b, m); };
        if (t == "oxidation-output")
            return CHEM_ACTION {
                // The braces are emitted even if the inner run returns nothing, which keeps the
                // result one TeX group.
                ChemValues out{ChemValue::string("{")};
                appendAll(out, ChemEngine::goMachine(data, joined(m), "oxidation"));
                out.push_back(ChemValue::string("}"));
                return out;
            };
        if (t == "frac-output")
            return CHEM_ACTION { return twoArg(data, m, "frac-ce", "frac-output", "frac-output len"); };
        if (t == "overset-output")
            return CHEM_ACTION { return twoArg(data, m, "overset", "two-arg output", "two-arg len"); };
        if (t == "underset-output")
            return CHEM_ACTION { return twoArg(data, m, "underset", "two-arg output", "two-arg len"); };
        if (t == "underbrace-output")
            return CHEM_ACTION { return twoArg(data, m, "underbrace", "two-arg output", "two-arg len"); };
        if (t == "color-output") return CHEM_ACTION { return colorOutput(data, m, "ce", "color-output"); };
        return nullptr;  // "operator" and the rest come from the shared table
    }
    if (machine == "text" && t == "output")
        return CHEM_ACTION {
            // Unset text gives no item, whereas text set to an empty string still gives a record.
            // The record copies the text before the reset wipes it.
            if (!b.text) return {};
            ChemValues out{rec("text", {{"p1", *b.text}})};
            b.resetFull();
            return out;
        };
    if (machine == "pq" && t == "state of aggregation")
        return CHEM_ACTION {
            ChemValues p1 = ChemEngine::goMachine(data, joined(m), "o");
            return {withLists("state of aggregation subscript", {{"p1", &p1}})};
        };
    if (machine == "pq" && t == "color-output")
        return CHEM_ACTION { return colorOutput(data, m, "pq", "color bd/pq"); };
    if (machine == "bd" && t == "color-output")
        return CHEM_ACTION { return colorOutput(data, m, "bd", "color bd/pq"); };
    if (machine == "oxidation" && t == "roman-numeral")
        return CHEM_ACTION { return {rec("roman numeral", {{"p1", firstText(m)}})}; };
    if ((machine == "tex-math" || machine == "tex-math tight") && t == "output")
        return CHEM_ACTION {
            if (!b.o) return {};
            ChemValues out{rec("tex-math", {{"p1", *b.o}})};
            b.resetFull();
            return out;
        };
    if (machine == "tex-math tight" && t == "tight operator")
        return CHEM_ACTION {
            // Braces make TeX treat the operator as an ordinary symbol without operator spacing: o
            // = "a" and the match "+" give "a{+}".
            b.o = val(b.o) + "{" + firstText(m) + "}";
            return {};
        };
    if (machine == "9,9" && t == "comma") return CHEM_ACTION { return {ChemValue::record("commaDecimal")}; };
    return nullptr;
}

} // namespace vandrel::ChemActions
