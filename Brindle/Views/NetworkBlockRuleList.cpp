/*
 * Turns a JSON rule list into filters and tests URLs against them. `compile` walks the document
 * and hands each pattern to `compileFilter`, which cuts it into atoms: a set of accepted bytes
 * plus a repeat count. `blocks` tidies the URL, then runs `Filter::matches` for the rules in order
 * until one hits. Errors leave through `fail` as one exception type, and a compiled list is just
 * its vector of filters, which matching reads without changing.
 */
#include "Views/NetworkBlockRuleList.h"

#include <nlohmann/json.hpp>

namespace brindle {

const std::string_view NetworkBlockRuleList::artifactRulesSource =
    "[{\"trigger\":{\"url-filter\":\"^https?://.*\"},\"action\":{\"type\":\"block\"}},\n"
    " {\"trigger\":{\"url-filter\":\"^wss?://.*\"},\"action\":{\"type\":\"block\"}},\n"
    " {\"trigger\":{\"url-filter\":\"^ftp://.*\"},\"action\":{\"type\":\"block\"}},\n"
    " {\"trigger\":{\"url-filter\":\"^file://.*\"},\"action\":{\"type\":\"block\"}}]";

namespace {

// Bounds on what a list may hold; a list past them is refused rather than slowly matched.
constexpr std::size_t maxRules = 10000;
// Each atom uses up at least one pattern character, so this also bounds the atoms per filter, and
// with them the work done per URL byte.
constexpr std::size_t maxFilterLength = 2048;

[[noreturn]] void fail(const std::string& message) { throw NetworkBlockRuleListError(message); }

// Folding covers ASCII letters alone. Sets hold bytes, so a character of several UTF-8 bytes is
// matched byte by byte, without folding.
void addCaseless(std::bitset<256>& set, unsigned char c, bool caseSensitive) {
    set.set(c);
    if (caseSensitive) return;
    if (c >= 'a' && c <= 'z') set.set(c - 'a' + 'A');
    if (c >= 'A' && c <= 'Z') set.set(c - 'A' + 'a');
}

} // namespace

NetworkBlockRuleList::Filter NetworkBlockRuleList::compileFilter(std::string_view p, bool caseSensitive) {
    if (p.empty()) fail("Empty url-filter");
    if (p.size() > maxFilterLength) fail("url-filter too long");
    Filter f;
    std::size_t i = 0;
    // A caret counts as an anchor at index 0 alone; outside a character set, a later one is
    // refused as unsupported syntax.
    if (p[0] == '^') {
        f.anchoredStart = true;
        ++i;
    }
    while (i < p.size()) {
        const char c = p[i];
        if (c == '$') {
            if (i + 1 != p.size()) fail("\"$\" is only allowed at the end of a url-filter");
            f.anchoredEnd = true;
            ++i;
            continue;
        }
        if (c == '?' || c == '*' || c == '+') {
            // A quantifier changes the atom before it, so one must exist and still be unrepeated:
            // "*a" and "a+?" are both refused.
            if (f.atoms.empty() || f.atoms.back().repeat != Atom::Repeat::once) fail("Misplaced quantifier in url-filter");
            f.atoms.back().repeat = c == '?' ? Atom::Repeat::optional : c == '*' ? Atom::Repeat::star : Atom::Repeat::plus;
            ++i;
            continue;
        }
        Atom atom;
        if (c == '.') {
            atom.accepts.set();
            ++i;
        } else if (c == '\\') {
            if (i + 1 >= p.size()) fail("Dangling escape in url-filter");
            const char e = p[i + 1];
            if ((e >= 'a' && e <= 'z') || (e >= 'A' && e <= 'Z') || (e >= '0' && e <= '9'))
                fail("Unsupported escape in url-filter"); // classes such as \d and back references
            // Escaped punctuation stands for itself: "\." accepts a dot, where a bare "." accepts
            // any byte.
            addCaseless(atom.accepts, static_cast<unsigned char>(e), caseSensitive);
            i += 2;
        } else if (c == '[') {
            ++i;
            bool negated = false;
            if (i < p.size() && p[i] == '^') {
                negated = true;
                ++i;
            }
            // A "]" in first place is a member, not the end, so "[]a]" accepts "]" and "a".
            bool first = true;
            while (true) {
                if (i >= p.size()) fail("Unterminated character set in url-filter");
                if (p[i] == ']' && !first) break;
                first = false;
                unsigned char lo = static_cast<unsigned char>(p[i]);
                if (lo == '\\') {
                    if (i + 1 >= p.size()) fail("Dangling escape in url-filter");
                    lo = static_cast<unsigned char>(p[++i]);
                }
                ++i;
                unsigned char hi = lo;
                // A "-" right before the closing bracket is a literal: "[a-]" accepts "a" and "-",
                // while "[a-c]" takes the range branch.
                if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
                    hi = static_cast<unsigned char>(p[i + 1]);
                    if (hi == '\\') fail("Unsupported escape in url-filter");
                    if (hi < lo) fail("Reversed range in url-filter");
                    i += 2;
                }
                // The counter is wider than a byte, so a range ending at 255 still terminates.
                for (unsigned v = lo; v <= hi; ++v) addCaseless(atom.accepts, static_cast<unsigned char>(v), caseSensitive);
            }
            ++i; // the closing "]"
            // Flipped after case folding, so a caseless "[^a]" rejects both "a" and "A".
            if (negated) atom.accepts.flip();
        } else if (c == '(' || c == ')' || c == '|' || c == '{' || c == '}' || c == '^' || c == ']') {
            fail("Unsupported syntax in url-filter");
        } else {
            addCaseless(atom.accepts, static_cast<unsigned char>(c), caseSensitive);
            ++i;
        }
        f.atoms.push_back(atom);
    }
    return f;
}

bool NetworkBlockRuleList::Filter::matches(std::string_view text) const {
    // State k: the first k atoms have been matched. One pass over the text with the set of live
    // states; a search (not anchored at the start) lets a match begin at every position.
    const std::size_t n = atoms.size();
    std::vector<char> live(n + 1, 0), next(n + 1, 0);
    // Marks the states reachable without reading a byte, by skipping optional and star atoms.
    // Going upwards lets one sweep cross a run of them: for "a?b*c", state 0 brings in 1, then 2.
    auto close = [&](std::vector<char>& s) {
        for (std::size_t k = 0; k < n; ++k)
            if (s[k] && atoms[k].repeat != Atom::Repeat::once && atoms[k].repeat != Atom::Repeat::plus) s[k + 1] = 1;
    };
    live[0] = 1;
    close(live);
    for (std::size_t pos = 0;; ++pos) {
        if (live[n] && (!anchoredEnd || pos == text.size())) return true;
        if (pos == text.size()) return false;
        const unsigned char ch = static_cast<unsigned char>(text[pos]);
        std::fill(next.begin(), next.end(), 0);
        bool any = false;
        for (std::size_t k = 0; k < n; ++k) {
            if (!live[k] || !atoms[k].accepts.test(ch)) continue;
            // A repeating atom keeps its own state live to take another byte, besides moving on to
            // the next.
            if (atoms[k].repeat == Atom::Repeat::star || atoms[k].repeat == Atom::Repeat::plus) next[k] = 1;
            next[k + 1] = 1;
            any = true;
        }
        if (!anchoredStart) {
            next[0] = 1;
            any = true;
        }
        // Without live states no later byte can help, so an anchored filter gives up at its first
        // mismatch.
        if (!any) return false;
        close(next);
        live.swap(next);
    }
}

// Rules gather in a local list, so an exception on a late rule discards the earlier ones too. An
// empty array is accepted and blocks nothing.
NetworkBlockRuleList NetworkBlockRuleList::compile(std::string_view json) {
    nlohmann::json doc;
    try {
        doc = nlohmann::json::parse(json);
    } catch (const nlohmann::json::exception&) {
        fail("Rule list is not valid JSON");
    }
    if (!doc.is_array()) fail("Rule list is not an array");
    if (doc.size() > maxRules) fail("Rule list has too many rules");
    NetworkBlockRuleList list;
    for (const auto& rule : doc) {
        if (!rule.is_object()) fail("Rule is not an object");
        for (const auto& [key, _] : rule.items())
            if (key != "trigger" && key != "action") fail("Unsupported rule key \"" + key + "\"");
        const auto trigger = rule.find("trigger");
        const auto action = rule.find("action");
        if (trigger == rule.end() || !trigger->is_object()) fail("Rule has no trigger");
        if (action == rule.end() || !action->is_object()) fail("Rule has no action");
        bool caseSensitive = false;
        // Points into `doc`, which outlives the loop. The pattern is compiled after all trigger
        // keys are read, so the case flag counts whichever key comes first.
        const nlohmann::json* filter = nullptr;
        for (const auto& [key, value] : trigger->items()) {
            if (key == "url-filter") {
                if (!value.is_string()) fail("url-filter is not a string");
                filter = &value;
            } else if (key == "url-filter-is-case-sensitive") {
                if (!value.is_boolean()) fail("url-filter-is-case-sensitive is not a boolean");
                caseSensitive = value.get<bool>();
            } else {
                fail("Unsupported trigger key \"" + key + "\"");
            }
        }
        if (!filter) fail("Rule has no url-filter");
        for (const auto& [key, value] : action->items())
            if (key != "type" || !value.is_string() || value.get<std::string>() != "block")
                fail("Unsupported action");
        // An empty action object passes the loop above without a single check, so the missing type
        // is caught here.
        if (action->find("type") == action->end()) fail("Action has no type");
        list.rules_.push_back(compileFilter(filter->get<std::string>(), caseSensitive));
    }
    return list;
}

bool NetworkBlockRuleList::blocks(std::string_view url) const {
    auto strip = [](unsigned char c) { return c <= 0x20; };
    while (!url.empty() && strip(static_cast<unsigned char>(url.front()))) url.remove_prefix(1);
    while (!url.empty() && strip(static_cast<unsigned char>(url.back()))) url.remove_suffix(1);
    std::string cleaned;
    if (url.find_first_of("\t\n\r") != std::string_view::npos) {
        cleaned.reserve(url.size());
        for (char c : url)
            if (c != '\t' && c != '\n' && c != '\r') cleaned.push_back(c);
        url = cleaned;
    }
    for (const auto& rule : rules_)
        if (rule.matches(url)) return true;
    return false;
}

} // namespace brindle
