#pragma once

// The network block of artifact previews: a content-blocker rule list (the JSON form that
// browsers' content blockers read) compiled into URL filters. A page shown in a preview may run
// its scripts, but every load whose URL a rule matches is refused before it leaves the process.
//
// Only the part of the format the block needs is understood: rules whose trigger is a
// "url-filter" (optionally "url-filter-is-case-sensitive") and whose action is "block". A list
// with anything else is refused as a whole, so a rule is never half-applied.

#include <bitset>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

class NetworkBlockRuleListError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class NetworkBlockRuleList {
public:
    /// The name the artifact previews' list goes by.
    static constexpr std::string_view identifier = "artifact-network-block";
    /// The artifact previews' list: http(s), ws(s), ftp and file loads are blocked; other schemes
    /// (about, data, blob) are not.
    static const std::string_view artifactRulesSource;

    /// Compiles a list; throws `NetworkBlockRuleListError` when the text is not a list of rules
    /// of the understood form.
    static NetworkBlockRuleList compile(std::string_view json);

    /// Whether some rule blocks a load of `url`. Leading and trailing spaces and control
    /// characters and any tab or line break inside are dropped first, as a browser's URL parser
    /// does, so such spellings cannot slip past a filter.
    bool blocks(std::string_view url) const;

    std::size_t size() const { return rules_.size(); }

private:
    // One url-filter: a regular expression of the content-blocker subset (literals, ".",
    // character sets, "?", "*", "+", "^" at the start and "$" at the end), matched by stepping
    // a set of states over the URL once: linear in its length, no backtracking, no recursion.
    struct Atom {
        std::bitset<256> accepts;
        enum class Repeat { once, optional, star, plus } repeat = Repeat::once;
    };
    struct Filter {
        std::vector<Atom> atoms;
        bool anchoredStart = false;
        bool anchoredEnd = false;
        bool matches(std::string_view text) const;
    };

    static Filter compileFilter(std::string_view pattern, bool caseSensitive);

    std::vector<Filter> rules_;
};

} // namespace brindle
