#include "Vandrel/Chemistry/ChemActions.h"

#include "Vandrel/Chemistry/ChemEngine.h"
#include "Vandrel/Chemistry/ChemError.h"
#include "Vandrel/Chemistry/ChemHandMatchers.h"

namespace vandrel::ChemActions {

std::string joined(const ChemMatchToken& m) {
    if (!m.isList) return m.s;
    std::string out;
    for (const auto& s : m.a) out += s;
    return out;
}

std::string firstText(const ChemMatchToken& m) {
    if (!m.isList) return m.s;
    return m.a.empty() ? std::string() : m.a.front();
}

void cat(std::optional<std::string>& field, const ChemMatchToken& m) {
    if (!field) field.emplace();
    *field += joined(m);
}

bool isEmpty(const std::optional<std::string>& field) { return !field || field->empty(); }

ChemValue rec(std::string type, std::initializer_list<std::pair<const char*, std::string>> fields) {
    ChemValue v = ChemValue::record(std::move(type));
    for (const auto& [k, s] : fields) v.fields.push_back({k, ChemValue::string(s)});
    return v;
}

std::optional<ChemPatternHit> matchNamed(const ChemData& data, std::string_view pattern, std::string_view text) {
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
bool hasTextOption(const ChemActionSpec& spec) {
    return spec.option && spec.option->kind == ChemOption::Kind::string;
}

void append(ChemValues& out, ChemValues more) {
    for (auto& v : more) out.push_back(std::move(v));
}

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

ChemValues halfAction(const ChemMatchToken& m) {
    std::string text = joined(m);
    ChemValues out;
    std::string_view rest = text;
    if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
        out.push_back(ChemValue::string(std::string(1, rest[0])));
        rest.remove_prefix(1);
    }
    auto hit = reHalf().match(rest, 0);
    if (!hit) return {};
    auto group = [&](size_t i) {
        const auto& g = hit->groups[i];
        return g ? rest.substr(g->begin, g->end - g->begin) : std::string_view();
    };
    out.push_back(rec("frac", {{"p1", withoutDollars(group(0))}, {"p2", std::string(group(1))}}));
    if (hit->groups[2]) out.push_back(rec("tex-math", {{"p1", withoutDollars(group(2))}}));
    return out;
}

ChemValues globalAction(const ChemData& data, std::string_view machine, ChemBuffer& buffer, const ChemMatchToken& m,
                        const ChemActionSpec& spec) {
    const std::string& t = spec.type;
    auto sub = [&](const char* name) { return ChemEngine::goMachine(data, joined(m), name); };
    if (t.size() >= 2 && t.back() == '=') {
        std::optional<std::string>* appendTo = nullptr;
        if (t == "a=") appendTo = &buffer.a;
        else if (t == "b=") appendTo = &buffer.b;
        else if (t == "p=") appendTo = &buffer.p;
        else if (t == "o=") appendTo = &buffer.o;
        else if (t == "q=") appendTo = &buffer.q;
        else if (t == "d=") appendTo = &buffer.d;
        else if (t == "rm=") appendTo = &buffer.rm;
        else if (t == "text=") appendTo = &buffer.text;
        if (appendTo) {
            cat(*appendTo, m);
            return {};
        }
        std::optional<std::string>* setTo = nullptr;
        if (t == "r=") setTo = &buffer.r;
        else if (t == "rdt=") setTo = &buffer.rdt;
        else if (t == "rd=") setTo = &buffer.rd;
        else if (t == "rqt=") setTo = &buffer.rqt;
        else if (t == "rq=") setTo = &buffer.rq;
        if (setTo) {
            *setTo = joined(m);
            return {};
        }
    }
    if (t == "insert") return {ChemValue::record(optionText(spec))};
    if (t == "insert+p1") return {rec(optionText(spec), {{"p1", firstText(m)}})};
    if (t == "copy") return {ChemValue::string(joined(m))};
    if (t == "rm") return {rec("rm", {{"p1", firstText(m)}})};
    if (t == "text") return sub("text");
    if (t == "{text}") {
        ChemValues out{ChemValue::string("{")};
        append(out, sub("text"));
        out.push_back(ChemValue::string("}"));
        return out;
    }
    if (t == "tex-math") return sub("tex-math");
    if (t == "tex-math tight") return sub("tex-math tight");
    if (t == "ce") return sub("ce");
    if (t == "9,9") return sub("9,9");
    if (t == "bond") {
        std::string kind;
        if (hasTextOption(spec)) kind = spec.option->s;
        else if (!m.isList) kind = m.s;
        else kind = m.a.empty() ? std::string("-") : m.a.front();
        return {rec("bond", {{"kind_", kind}})};
    }
    if (t == "operator") return {rec("operator", {{"kind_", hasTextOption(spec) ? spec.option->s : firstText(m)}})};
    if (t == "color0-output") {
        if (!m.isList) throw ChemError::msg("color0-output");
        return {rec("color0", {{"color", m.a.empty() ? std::string() : m.a.front()}})};
    }
    if (t == "1/2") return halfAction(m);
    throw ChemError::msg("chem bug A: " + std::string(machine) + " / " + t);
}

ChemValues apply(const ChemData& data, std::string_view machine, ChemBuffer& buffer, const ChemMatchToken& m,
                 const ChemActionSpec& spec) {
    if (auto out = formulaAction(data, machine, buffer, m, spec)) return std::move(*out);
    if (auto out = unitAction(data, machine, buffer, m, spec)) return std::move(*out);
    return globalAction(data, machine, buffer, m, spec);
}

} // namespace vandrel::ChemActions
