/*
 * Cuts text into the pieces that are tokenized one by one, as described by the pre-tokenizer in
 * tokenizer.json. Every pre-tokenizer takes the list of pieces and replaces it; PieceSplitter does
 * this piece by piece, and a sequence feeds the result of one step to the next. Most of the
 * cutting rules live in splitByMatches: the splitters find byte ranges and it decides what becomes
 * of them. byteLevelSplit names a regex when the whole pre-tokenizer amounts to splitting by it
 * and then mapping bytes, and is null otherwise.
 */
#include "Tokenizers/PreTokenizer.h"

#include "Tokenizers/Json.h"
#include "Tokenizers/Regex.h"
#include "Tokenizers/Unicode.h"

#include <functional>
#include <optional>

namespace tokenizers {

namespace {

// What happens to the matched ranges. For "a--b" with each "-" a match: removed gives a, b;
// isolated a, -, -, b; mergedWithPrevious a-, -, b; mergedWithNext a, -, -b; contiguous a, --, b.
enum class Behavior { removed, isolated, mergedWithPrevious, mergedWithNext, contiguous };

Behavior parseBehavior(const std::string& b) {
    if (b == "Removed") return Behavior::removed;
    if (b == "Isolated") return Behavior::isolated;
    if (b == "MergedWithPrevious") return Behavior::mergedWithPrevious;
    if (b == "MergedWithNext") return Behavior::mergedWithNext;
    if (b == "Contiguous") return Behavior::contiguous;
    // The function ends here without a return value, so it relies on malformed never coming back.
    json::malformed("unknown split behavior \"" + b + "\"");
}

// Splits `s` at the given match ranges (byte offsets, sorted, non-overlapping) by `behavior`.
void splitByMatches(std::string_view s, const std::vector<std::pair<size_t, size_t>>& matches, Behavior behavior,
                    bool invert, std::vector<std::string>& out) {
    // The parts cover the text from start to end without holes. A zero-length match adds no part
    // of its own but still cuts the gap around it: an empty match at 1 in "ab" leaves two
    // unmatched parts, a and b.
    std::vector<std::pair<std::pair<size_t, size_t>, bool>> parts; // range, is match
    size_t last = 0;
    for (auto& m : matches) {
        if (m.first > last) parts.push_back({{last, m.first}, false});
        if (m.second > m.first) parts.push_back({m, true});
        last = m.second;
    }
    if (last < s.size()) parts.push_back({{last, s.size()}, false});
    // Swaps the roles and leaves the ranges alone: removing with invert keeps the matches and
    // drops the gaps.
    if (invert)
        for (auto& p : parts) p.second = !p.second;
    auto text = [&](std::pair<size_t, size_t> r) { return std::string(s.substr(r.first, r.second - r.first)); };
    // The list may already hold pieces of earlier inputs; a match at the very start of this one
    // must not be glued to them.
    size_t firstOut = out.size();
    switch (behavior) {
    case Behavior::removed:
        for (auto& p : parts) if (!p.second) out.push_back(text(p.first));
        break;
    case Behavior::isolated:
        for (auto& p : parts) out.push_back(text(p.first));
        break;
    case Behavior::mergedWithPrevious: {
        // A match joins the piece before it, unless that piece is itself a match.
        bool previousMatch = false;
        for (auto& p : parts) {
            if (p.second && !previousMatch && !out.empty() && out.size() > firstOut) out.back() += text(p.first);
            else out.push_back(text(p.first));
            previousMatch = p.second;
        }
        break;
    }
    case Behavior::mergedWithNext: {
        // A match joins the piece after it, unless that piece is itself a match.
        std::vector<std::string> reversed;
        bool nextMatch = false;
        // Runs backwards so that the following piece already exists when a match wants to join it.
        // The collected pieces are in reverse order and are turned round when appended.
        for (size_t i = parts.size(); i-- > 0;) {
            auto& p = parts[i];
            if (p.second && !nextMatch && !reversed.empty()) reversed.back() = text(p.first) + reversed.back();
            else reversed.push_back(text(p.first));
            nextMatch = p.second;
        }
        out.insert(out.end(), std::make_move_iterator(reversed.rbegin()), std::make_move_iterator(reversed.rend()));
        break;
    }
    case Behavior::contiguous: {
        bool lastMatch = false;
        for (size_t i = 0; i < parts.size(); ++i) {
            // lastMatch is true only after this call has added a part, so out.back() is never a
            // piece of an earlier input.
            if (parts[i].second && lastMatch && i > 0) out.back() += text(parts[i].first);
            else out.push_back(text(parts[i].first));
            lastMatch = parts[i].second;
        }
        break;
    }
    }
}

// A pre-tokenizer that splits each piece independently.
class PieceSplitter : public PreTokenizer {
public:
    // Only the piece at index 0 can count as the start of the text, and only when the caller says
    // the list begins there. split may change the piece it is given, as the old list is thrown
    // away afterwards.
    void preTokenize(std::vector<std::string>& pieces, bool startsText) const override {
        std::vector<std::string> out;
        out.reserve(pieces.size() * 4);
        for (size_t i = 0; i < pieces.size(); ++i) split(pieces[i], startsText && i == 0, out);
        pieces = std::move(out);
    }
    virtual void split(std::string& piece, bool first, std::vector<std::string>& out) const = 0;
};

class RegexSplit : public PieceSplitter {
public:
    // Gives out the regex only if matches and gaps all become pieces of their own, which is what
    // an ordinary split by it would produce. The pointer is valid as long as this object.
    const Regex* plainIsolated() const { return behavior == Behavior::isolated && !invert ? &regex : nullptr; }
    RegexSplit(Regex re, Behavior b, bool inv) : regex(std::move(re)), behavior(b), invert(inv) {}
    void split(std::string& piece, bool, std::vector<std::string>& out) const override {
        // Kept per thread to reuse their memory: split is const and can run on several threads at
        // once without sharing these buffers. Results are copied into out, so nothing refers to
        // them after the call.
        thread_local std::vector<char32_t> cps;
        thread_local std::vector<uint32_t> offsets;
        thread_local std::vector<std::pair<uint32_t, uint32_t>> m;
        unicode::decode(piece, cps, offsets);
        m.clear();
        regex.findAll(cps.data(), cps.size(), m);
        if (behavior == Behavior::isolated && !invert) {
            // The common case: pieces are the matches and the gaps between them.
            uint32_t last = 0;
            for (auto& [a, b] : m) {
                if (a > last) out.emplace_back(piece, offsets[last], offsets[a] - offsets[last]);
                out.emplace_back(piece, offsets[a], offsets[b] - offsets[a]);
                last = b;
            }
            if (last < cps.size()) out.emplace_back(piece, offsets[last], piece.size() - offsets[last]);
            return;
        }
        std::vector<std::pair<size_t, size_t>> bytes;
        bytes.reserve(m.size());
        // splitByMatches expects byte ranges, so the scalar indexes are converted first.
        for (auto& [a, b] : m) bytes.emplace_back(offsets[a], offsets[b]);
        splitByMatches(piece, bytes, behavior, invert, out);
    }
    Regex regex;
    Behavior behavior;
    bool invert;
};

class StringSplit : public PieceSplitter {
public:
    StringSplit(std::string p, Behavior b, bool inv) : pattern(std::move(p)), behavior(b), invert(inv) {}
    void split(std::string& piece, bool, std::vector<std::string>& out) const override {
        std::vector<std::pair<size_t, size_t>> m;
        // An empty pattern would be found at the same place forever. Without matches the piece is
        // handled as one unmatched part.
        if (!pattern.empty()) {
            size_t at = 0;
            while ((at = piece.find(pattern, at)) != std::string::npos) {
                m.emplace_back(at, at + pattern.size());
                // Goes on behind the match, so matches never overlap: "aa" in "aaa" is found once
                // and leaves "a".
                at += pattern.size();
            }
        }
        splitByMatches(piece, m, behavior, invert, out);
    }
    std::string pattern;
    Behavior behavior;
    bool invert;
};

// Splits where a scalar predicate holds, each such scalar a match.
class CharSplit : public PieceSplitter {
public:
    // Neighbouring hits stay separate matches; only the contiguous behavior joins them into one
    // piece.
    CharSplit(std::function<bool(char32_t)> p, Behavior b) : pred(std::move(p)), behavior(b) {}
    void split(std::string& piece, bool, std::vector<std::string>& out) const override {
        std::vector<std::pair<size_t, size_t>> m;
        size_t pos = 0;
        while (pos < piece.size()) {
            size_t start = pos;
            char32_t c = unicode::decodeOne(piece, pos);
            if (pred(c)) m.emplace_back(start, pos);
        }
        splitByMatches(piece, m, behavior, false, out);
    }
    std::function<bool(char32_t)> pred;
    Behavior behavior;
};

// Runs of word characters and runs of other characters; white space separates and goes.
class WhitespacePreTokenizer : public PieceSplitter {
public:
    void split(std::string& piece, bool, std::vector<std::string>& out) const override {
        size_t pos = 0, start = 0;
        int current = 0; // 0 white space, 1 word, 2 other
        // Ends the current run. White space runs are dropped here, which is how they separate
        // pieces without becoming one.
        auto flush = [&](size_t end) {
            if (current != 0 && end > start) out.emplace_back(piece, start, end - start);
        };
        while (pos < piece.size()) {
            size_t at = pos;
            char32_t c = unicode::decodeOne(piece, pos);
            int kind = unicode::isWhitespace(c) ? 0 : unicode::inHubClass(c, unicode::HubClass::whitespaceWord) ? 1 : 2;
            // A piece ends where the kind changes, so "Hi, you!" gives Hi, the comma, you and the
            // exclamation mark.
            if (kind != current) {
                flush(at);
                start = at;
                current = kind;
            }
        }
        // The last run has no change of kind after it and would be lost without this call.
        flush(piece.size());
    }
};

// The ASCII ranges take in symbols such as $, + and ^, which Unicode does not class as
// punctuation, so they are listed apart from the table lookup.
bool isPunctuation(char32_t c) {
    if (c < 128) return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
    return unicode::inHubClass(c, unicode::HubClass::bertPunctuation);
}

// Splits off English contractions and lets one leading space stay with the word, number or symbol
// run after it. The lookahead makes a run of white space give up its last character when text
// follows: "a  b" becomes "a", " ", " b". The final alternative takes white space the others
// leave, so every character belongs to some match.
const char* gpt2Pattern = R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

class ByteLevelPreTokenizer : public PieceSplitter {
public:
    // Offered only without the prefix space, because adding one changes the text before the regex
    // sees it.
    const Regex* byteLevelSplit() const override { return !addPrefixSpace && regex ? &regex->regex : nullptr; }
    // True when split does nothing but map bytes, so that a sequence can treat this step as having
    // no cutting of its own.
    bool plainMapping() const { return !addPrefixSpace && !regex; }
    ByteLevelPreTokenizer(bool prefix, bool useRegex) : addPrefixSpace(prefix) {
        if (useRegex) regex.emplace(Regex(gpt2Pattern), Behavior::isolated, false);
    }
    void split(std::string& piece, bool, std::vector<std::string>& out) const override {
        // Applies to each piece, not just the one starting the text; an empty piece becomes a
        // single space.
        if (addPrefixSpace && (piece.empty() || piece[0] != ' ')) piece = std::string(" ") + piece;
        size_t first = out.size();
        if (regex) regex->split(piece, false, out);
        else out.push_back(piece);
        // Mapping comes after splitting because the pattern looks for real letters, digits and
        // spaces. It starts at first, since earlier pieces in out are mapped already and must not
        // be mapped twice.
        for (size_t i = first; i < out.size(); ++i) out[i] = unicode::toByteLevel(out[i]);
    }
    bool addPrefixSpace;
    std::optional<RegexSplit> regex;
};

// Makes spaces visible as the replacement text and cuts before each of them. With "_" as
// replacement and prepending on, "a  b" becomes "_a__b" and splits into _a, _ and _b.
class MetaspacePreTokenizer : public PieceSplitter {
public:
    enum class Prepend { always, first, never };
    MetaspacePreTokenizer(std::string rep, Prepend p, bool s) : replacement(std::move(rep)), prepend(p), splitPieces(s) {}
    void split(std::string& piece, bool first, std::vector<std::string>& out) const override {
        std::string s;
        s.reserve(piece.size() + 8);
        // Going byte by byte is enough: in UTF-8 the value of a space never occurs inside a longer
        // character.
        for (char c : piece) {
            if (c == ' ') s += replacement;
            else s.push_back(c);
        }
        // Text that already begins with the replacement, for instance from a leading space, gets
        // no second one.
        bool starts = s.compare(0, replacement.size(), replacement) == 0;
        if (!starts && (prepend == Prepend::always || (prepend == Prepend::first && first))) s = std::string(replacement) + s;
        if (!splitPieces) {
            out.push_back(std::move(s));
            return;
        }
        std::vector<std::pair<size_t, size_t>> m;
        size_t at = 0;
        while ((at = s.find(replacement, at)) != std::string::npos) {
            m.emplace_back(at, at + replacement.size());
            at += replacement.size();
        }
        splitByMatches(s, m, Behavior::mergedWithNext, false, out);
    }
    std::string replacement;
    Prepend prepend;
    bool splitPieces;
};

class SequencePreTokenizer : public PreTokenizer {
public:
    // Recognizes two shapes: a single part that answers for itself, and an isolating regex split
    // followed by pure byte mapping. Other combinations yield null, even where they might give the
    // same pieces, and preTokenize handles those in full.
    const Regex* byteLevelSplit() const override {
        if (parts.size() == 1) return parts[0]->byteLevelSplit();
        if (parts.size() != 2) return nullptr;
        auto* split = dynamic_cast<const RegexSplit*>(parts[0].get());
        auto* bytes = dynamic_cast<const ByteLevelPreTokenizer*>(parts[1].get());
        return split && bytes && bytes->plainMapping() ? split->plainIsolated() : nullptr;
    }
    // startsText is passed on unchanged, so for every step the first piece still in the list
    // counts as the start.
    void preTokenize(std::vector<std::string>& pieces, bool startsText) const override {
        for (auto& p : parts) p->preTokenize(pieces, startsText);
    }
    std::vector<std::unique_ptr<PreTokenizer>> parts;
};

} // namespace

// Builds the tree of pre-tokenizers, calling itself for the entries of a sequence. Regexes are
// constructed here, once, and not for each text.
std::unique_ptr<PreTokenizer> PreTokenizer::fromJson(const simdjson::dom::element& e) {
    std::string t = json::type(e, "pre_tokenizer");
    if (t == "Sequence") {
        auto seq = std::make_unique<SequencePreTokenizer>();
        auto list = json::field(e, "pretokenizers");
        if (list && list->is_array())
            for (auto item : simdjson::dom::array(*list)) seq->parts.push_back(fromJson(item));
        return seq;
    }
    if (t == "ByteLevel") return std::make_unique<ByteLevelPreTokenizer>(json::boolean(e, "add_prefix_space", true), json::boolean(e, "use_regex", true));
    if (t == "Split") {
        auto pattern = json::field(e, "pattern");
        if (!pattern) json::malformed("Split pre-tokenizer without a pattern");
        Behavior b = parseBehavior(json::string(e, "behavior", "Isolated"));
        bool invert = json::boolean(e, "invert", false);
        if (auto lit = json::field(*pattern, "String")) return std::make_unique<StringSplit>(std::string(std::string_view(*lit)), b, invert);
        if (auto re = json::field(*pattern, "Regex")) return std::make_unique<RegexSplit>(Regex(std::string_view(*re)), b, invert);
        json::malformed("Split pre-tokenizer pattern");
    }
    if (t == "Metaspace") {
        std::string rep = json::string(e, "replacement", "\xE2\x96\x81");
        MetaspacePreTokenizer::Prepend p = MetaspacePreTokenizer::Prepend::always;
        std::string scheme = json::string(e, "prepend_scheme");
        // The scheme has priority; add_prefix_space is consulted only when no scheme is given. Any
        // other scheme text keeps the default of always.
        if (scheme == "first") p = MetaspacePreTokenizer::Prepend::first;
        else if (scheme == "never") p = MetaspacePreTokenizer::Prepend::never;
        else if (scheme.empty() && !json::boolean(e, "add_prefix_space", true)) p = MetaspacePreTokenizer::Prepend::never;
        return std::make_unique<MetaspacePreTokenizer>(rep, p, json::boolean(e, "split", true));
    }
    if (t == "Whitespace") return std::make_unique<WhitespacePreTokenizer>();
    if (t == "WhitespaceSplit") return std::make_unique<CharSplit>([](char32_t c) { return unicode::isWhitespace(c); }, Behavior::removed);
    if (t == "Punctuation") return std::make_unique<CharSplit>(isPunctuation, parseBehavior(json::string(e, "behavior", "Isolated")));
    if (t == "Digits") {
        bool individual = json::boolean(e, "individual_digits", false);
        // Every number scalar counts (decimal digits of any script, ½, ², Roman numerals), not only 0-9.
        auto isNumber = [](char32_t c) { return c < 128 ? c >= '0' && c <= '9' : (unicode::category(c) & unicode::N) != 0; };
        // For "a12", individual digits give a, 1, 2 and otherwise a, 12.
        return std::make_unique<CharSplit>(isNumber, individual ? Behavior::isolated : Behavior::contiguous);
    }
    if (t == "BertPreTokenizer") {
        auto seq = std::make_unique<SequencePreTokenizer>();
        // White space must go first: "Hi, you" becomes "Hi," and "you", and the punctuation step
        // then separates the comma.
        seq->parts.push_back(std::make_unique<CharSplit>([](char32_t c) { return unicode::isWhitespace(c); }, Behavior::removed));
        seq->parts.push_back(std::make_unique<CharSplit>(isPunctuation, Behavior::isolated));
        return seq;
    }
    throw TokenizerFileError("Unsupported pre-tokenizer in tokenizer file: " + t);
}

} // namespace tokenizers
