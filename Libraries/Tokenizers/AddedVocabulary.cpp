/*
 * Cuts text at its added tokens by a longest-match search over byte tries. Tokens are gathered by
 * add, and build then spreads them over two tries, of which split searches one per call. Tries and
 * lookup maps hold positions in `tokens`, so that vector must not be reordered. build has to run
 * after the last add for split to see every token, while find and byId work without it. The pieces
 * are views into the searched text, which must outlive them.
 */
#include "Tokenizers/AddedVocabulary.h"

#include "Tokenizers/Unicode.h"

#include <algorithm>

namespace tokenizers {

void AddedVocabulary::Trie::insert(std::string_view s, int32_t index) {
    uint32_t n = 0;
    for (unsigned char c : s) {
        uint32_t k = child(n, c);
        if (!k) {
            nodes.push_back({});
            k = static_cast<uint32_t>(nodes.size() - 1);
            // Goes through the index n because push_back may have moved the nodes, which would
            // invalidate a reference taken earlier.
            nodes[n].next.emplace_back(c, k);
            // The root's children are stored twice: child() reads the table for speed, and split()
            // checks `next` to see whether the trie is empty.
            if (n == 0) root[c] = k;
        }
        n = k;
    }
    // When two tokens in one trie share the same content, the first one added wins.
    if (nodes[n].token < 0) nodes[n].token = index;
}

// Returns 0 for "no child", which is unambiguous because the root is never anyone's child.
uint32_t AddedVocabulary::Trie::child(uint32_t n, unsigned char c) const {
    if (n == 0) return root[c];
    for (auto& [b, k] : nodes[n].next)
        if (b == c) return k;
    return 0;
}

void AddedVocabulary::add(AddedToken token) {
    // Empty contents, negative ids and known ids are dropped silently. A negative id would clash
    // with the -1 that marks plain text in a Piece.
    if (token.content.empty() || token.id < 0 || idIndex.count(token.id)) return;
    idIndex[token.id] = tokens.size();
    contentIndex.emplace(token.content, tokens.size());
    tokens.push_back(std::move(token));
}

void AddedVocabulary::build() {
    raw = Trie();
    normalizedTrie = Trie();
    // A special token goes into the raw trie even if its `normalized` flag is set.
    for (size_t i = 0; i < tokens.size(); ++i)
        (tokens[i].normalized && !tokens[i].special ? normalizedTrie : raw).insert(tokens[i].content, static_cast<int32_t>(i));
}

std::optional<int32_t> AddedVocabulary::find(std::string_view content) const {
    auto it = contentIndex.find(std::string(content));
    if (it == contentIndex.end()) return std::nullopt;
    return tokens[it->second].id;
}

const AddedToken* AddedVocabulary::byId(int32_t id) const {
    auto it = idIndex.find(id);
    return it == idIndex.end() ? nullptr : &tokens[it->second];
}

namespace {
bool wordCharBefore(std::string_view s, size_t at) {
    if (at == 0) return false;
    size_t p = at - 1;
    while (p > 0 && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80) --p;
    size_t q = p;
    return unicode::isWordChar(unicode::decodeOne(s, q));
}
bool wordCharAt(std::string_view s, size_t at) {
    if (at >= s.size()) return false;
    return unicode::isWordChar(unicode::decodeOne(s, at));
}
bool spaceAt(std::string_view s, size_t at, size_t& len) {
    if (at >= s.size()) return false;
    size_t p = at;
    char32_t c = unicode::decodeOne(s, p);
    len = p - at;
    return unicode::isWhitespace(c);
}
} // namespace

void AddedVocabulary::split(std::string_view text, bool normalizedSet, std::vector<Piece>& out) const {
    const Trie& trie = normalizedSet ? normalizedTrie : raw;
    if (trie.nodes[0].next.empty()) {
        if (!text.empty()) out.push_back({text, -1, 0});
        return;
    }
    size_t plainStart = 0;
    size_t i = 0;
    while (i < text.size()) {
        uint32_t n = 0;
        int32_t best = -1;
        size_t bestEnd = 0;
        // Goes on after a match to look for a longer one. With tokens "ab" and "abcd", the text
        // "abcx" is followed as far as "abc", but best stays at "ab" with bestEnd = i + 2.
        for (size_t j = i; j < text.size(); ++j) {
            n = trie.child(n, static_cast<unsigned char>(text[j]));
            if (!n) break;
            if (trie.nodes[n].token >= 0) {
                best = trie.nodes[n].token;
                bestEnd = j + 1;
            }
        }
        if (best < 0) {
            ++i;
            continue;
        }
        const AddedToken& t = tokens[static_cast<size_t>(best)];
        // A match touching a word character is given up entirely; shorter tokens at the same start
        // are not tried.
        if (t.singleWord && (wordCharBefore(text, i) || wordCharAt(text, bestEnd))) {
            ++i;
            continue;
        }
        size_t start = i, end = bestEnd, len;
        // Takes in whitespace to the left, but never past plainStart, so pieces cannot overlap. In
        // "a  <s>" the match starts at 3 and moves back to 1, leaving "a" as plain text.
        if (t.lstrip)
            while (start > plainStart) {
                size_t p = start - 1;
                while (p > plainStart && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80) --p;
                if (!spaceAt(text, p, len)) break;
                start = p;
            }
        if (t.rstrip)
            while (spaceAt(text, end, len)) end += len;
        if (start > plainStart) out.push_back({text.substr(plainStart, start - plainStart), -1, plainStart});
        out.push_back({text.substr(start, end - start), t.id, start});
        plainStart = i = end;
    }
    if (plainStart < text.size()) out.push_back({text.substr(plainStart), -1, plainStart});
}

} // namespace tokenizers
