/*
 * Turns a matched token into output values or into changes to the parse buffer, as named by an
 * action spec. The entry point apply() takes the spec's ready function or resolves its name, first
 * among the formula and unit actions and then among the shared ones defined here. Shared actions
 * either store text in a buffer field and return nothing, build records, or pass the text to
 * another machine through ChemEngine::goMachine. An action name that resolves to nothing ends in a
 * ChemError.
 */
#include "Vandrel/Chemistry/ChemActions.h"

#include "Vandrel/Chemistry/ChemEngine.h"
#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Chemistry/ChemHandMatchers.h"

namespace vandrel::ChemActions {

// Flattens a list match without separators, so {"a", "b"} gives "ab" and an empty list gives "".
std::string joined(const ChemMatchToken& m) {
    if (!m.isList) return m.s;
    std::string out;
    for (const auto& s : m.a) out += s;
    return out;
}

// Unlike joined(), drops everything after the first element: {"a", "b"} gives "a".
std::string firstText(const ChemMatchToken& m) {
    if (!m.isList) return m.s;
    return m.a.empty() ? std::string() : m.a.front();
}

// The field is created before appending, so even an empty token leaves it set, holding "".
void cat(std::optional<std::string>& field, const ChemMatchToken& m) {
    if (!field) field.emplace();
    *field += joined(m);
}

// Treats an unset field and one set to "" alike, which matters because cat() can leave the latter.
bool isEmpty(const std::optional<std::string>& field) { return !field || field->empty(); }

// Fields keep the order in which they are listed, and each value is stored as a string.
ChemValue rec(std::string type, std::initializer_list<std::pair<const char*, std::string>> fields) {
    ChemValue v = ChemValue::record(std::move(type));
    for (const auto& [k, s] : fields) v.fields.push_back({k, ChemValue::string(s)});
    return v;
}

std::optional<ChemPatternHit> matchNamed(const ChemData& data, std::string_view pattern, std::string_view text) {
    // Resolved outside the try, so an error about the pattern itself reaches the caller; a
    // ChemError raised while matching becomes "no match".
    const ChemPatterns::Kind kind = ChemPatterns::resolveKind(pattern, data.regexes);
    try {
        return ChemPatterns::match(kind, ChemInput{text, 0});
    } catch (const ChemError&) {
        return std::nullopt;
    }
}

namespace {

std::string optionText(const ChemActionSpec& spec) {
    return (spec.option && spec.option->kind == ChemOption::Kind::string) ? spec.option->s : std::string();
}
// Tells a missing option from one that is an empty string; optionText() returns "" for both.
bool hasTextOption(const ChemActionSpec& spec) {
    return spec.option && spec.option->kind == ChemOption::Kind::string;
}

void append(ChemValues& out, ChemValues more) {
    for (auto& v : more) out.push_back(std::move(v));
}

// The outermost brackets belong to the raw string, not to the pattern, so groups[0] is the
// numerator, groups[1] the denominator and groups[2] the optional trailing letter. The anchors
// demand that the whole text fits. The regex is built on the first call and then reused.
const ChemRegex& reHalf() {
    static const ChemRegex r = ChemRegex::fixed(R"~(^([0-9]+|\$[a-z]\$|[a-z])\/([0-9]+)(\$[a-z]\$|[a-z])?$)~");
    return r;
}

std::string withoutDollars(std::string_view s) {
    std::string out;
    for (char c : s)
        if (c != '$') out += c;
    return out;
}

} // namespace

// Splits a fraction with an optional sign and trailing letter: "-1/2n" gives the string "-", a
// "frac" record with p1 "1" and p2 "2", and a "tex-math" record with p1 "n". Dollar signs around a
// letter are stripped, so "$n$/2" has p1 "n".
ChemValues halfAction(const ChemMatchToken& m) {
    std::string text = joined(m);
    ChemValues out;
    // A view into `text`, which must stay alive and unchanged until the groups have been copied
    // out.
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        out.push_back(ChemValue::string(std::string(1, rest[0])));
        rest.remove_prefix(1);
    }
    auto hit = reHalf().match(rest, 0);
    // Returns a fresh empty list, so a sign already pushed to `out` is dropped as well.
    if (!hit) return {};
    // Offsets count from the start of `rest`, after the sign was removed; a group that took no
    // part gives an empty view.
    auto group = [&](size_t i) {
        const auto& g = hit->groups[i];
        return g ? rest.substr(g->begin, g->end - g->begin) : std::string_view();
    };
    out.push_back(rec("frac", {{"p1", withoutDollars(group(0))}, {"p2", std::string(group(1))}}));
    if (hit->groups[2]) out.push_back(rec("tex-math", {{"p1", withoutDollars(group(2))}}));
    return out;
}

namespace {

ChemValues runSub(const ChemData& data, const ChemMatchToken& m, const char* name) {
    return ChemEngine::goMachine(data, joined(m), name);
}

/// Appends the joined text to a buffer field.
template <std::optional<std::string> ChemBuffer::*Field>
ChemValues appendField(const ChemData&, std::string_view, ChemBuffer& b, const ChemMatchToken& m, const ChemActionSpec&) {
    // Successive tokens accumulate: "1" and then "2" leave "12". The empty result means the action
    // adds no output of its own.
    cat(b.*Field, m);
    return {};
}

/// Sets a buffer field to the joined text.
template <std::optional<std::string> ChemBuffer::*Field>
ChemValues setField(const ChemData&, std::string_view, ChemBuffer& b, const ChemMatchToken& m, const ChemActionSpec&) {
    // Replaces what was there, so the last token wins, in contrast to appendField().
    b.*Field = joined(m);
    return {};
}

// The machine name is a template argument, so each instance has the plain action signature and
// needs no captured state.
template <const char* Machine>
ChemValues subMachine(const ChemData& data, std::string_view, ChemBuffer&, const ChemMatchToken& m, const ChemActionSpec&) {
    return runSub(data, m, Machine);
}

// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kText[] = "text";
constexpr char kTexMath[] = "tex-math";
constexpr char kTexMathTight[] = "tex-math tight";
constexpr char kCe[] = "ce";
constexpr char kNineNine[] = "9,9";

} // namespace

ChemActionFn globalResolve(std::string_view t) {
    using B = ChemBuffer;
    if (t == "a=") return appendField<&B::a>;
    if (t == "b=") return appendField<&B::b>;
    if (t == "p=") return appendField<&B::p>;
    if (t == "o=") return appendField<&B::o>;
    if (t == "q=") return appendField<&B::q>;
    if (t == "d=") return appendField<&B::d>;
    if (t == "rm=") return appendField<&B::rm>;
    if (t == "text=") return appendField<&B::text>;
    // The names from here to "rq=" overwrite their field; the ones above append to it.
    if (t == "r=") return setField<&B::r>;
    if (t == "rdt=") return setField<&B::rdt>;
    if (t == "rd=") return setField<&B::rd>;
    if (t == "rqt=") return setField<&B::rqt>;
    if (t == "rq=") return setField<&B::rq>;
    // The option names the record type and the matched text is ignored.
    if (t == "insert") return CHEM_ACTION { return {ChemValue::record(optionText(spec))}; };
    if (t == "insert+p1") return CHEM_ACTION { return {rec(optionText(spec), {{"p1", firstText(m)}})}; };
    if (t == "copy") return CHEM_ACTION { return {ChemValue::string(joined(m))}; };
    if (t == "rm") return CHEM_ACTION { return {rec("rm", {{"p1", firstText(m)}})}; };
    if (t == "text") return subMachine<kText>;
    if (t == "{text}")
        return CHEM_ACTION {
            // The braces go out as separate strings around whatever the "text" machine returns.
            ChemValues out{ChemValue::string("{")};
            append(out, runSub(data, m, "text"));
            out.push_back(ChemValue::string("}"));
            return out;
        };
    if (t == "tex-math") return subMachine<kTexMath>;
    if (t == "tex-math tight") return subMachine<kTexMathTight>;
    if (t == "ce") return subMachine<kCe>;
    if (t == "9,9") return subMachine<kNineNine>;
    if (t == "bond")
        return CHEM_ACTION {
            // A text option wins, even an empty one; then comes the single text, then the first
            // list element. An empty list falls back to "-".
            std::string kind;
            if (hasTextOption(spec)) kind = spec.option->s;
            else if (!m.isList) kind = m.s;
            else kind = m.a.empty() ? std::string("-") : m.a.front();
            return {rec("bond", {{"kind_", kind}})};
        };
    // Uses the same order as "bond" but without a default: an empty list gives an empty kind.
    if (t == "operator")
        return CHEM_ACTION { return {rec("operator", {{"kind_", hasTextOption(spec) ? spec.option->s : firstText(m)}})}; };
    if (t == "color0-output")
        // The colour switch "\color{red}" matches as one text, the colour's name: refusing a
        // single text would make every switch an error.
        return CHEM_ACTION { return {rec("color0", {{"color", firstText(m)}})}; };
    if (t == "1/2") return CHEM_ACTION { return halfAction(m); };
    // Not an error here: the callers decide, and both apply() and globalAction() throw.
    return nullptr;
}

// The order matters: a formula or unit action hides a shared one of the same name for its machine.
ChemActionFn resolveAction(std::string_view machine, std::string_view type) {
    if (ChemActionFn fn = formulaResolve(machine, type)) return fn;
    if (ChemActionFn fn = unitResolve(machine, type)) return fn;
    return globalResolve(type);
}

// Skips the machine-specific lookups and `spec.fn`, so a machine's own action can call the shared
// one of the same name without being resolved to itself again. The machine name is still passed on
// and used in the error text.
ChemValues globalAction(const ChemData& data, std::string_view machine, ChemBuffer& buffer, const ChemMatchToken& m,
                        const ChemActionSpec& spec) {
    ChemActionFn fn = globalResolve(spec.type);
    if (!fn) throw ChemError::msg("chem bug A: " + std::string(machine) + " / " + spec.type);
    return fn(data, machine, buffer, m, spec);
}

ChemValues apply(const ChemData& data, std::string_view machine, ChemBuffer& buffer, const ChemMatchToken& m,
                 const ChemActionSpec& spec) {
    // A function already stored in the spec saves the name lookup and takes precedence over it.
    ChemActionFn fn = spec.fn ? spec.fn : resolveAction(machine, spec.type);
    if (!fn) throw ChemError::msg("chem bug A: " + std::string(machine) + " / " + spec.type);
    return fn(data, machine, buffer, m, spec);
}

} // namespace vandrel::ChemActions
