#pragma once
// Internal: the added tokens of a tokenizer and how they are found in text.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tokenizers {

struct AddedToken {
    std::string content;
    int32_t id = -1;
    bool special = false;
    bool lstrip = false;
    bool rstrip = false;
    bool normalized = false;
    bool singleWord = false;
};

class AddedVocabulary {
public:
    /// Adds a token unless one with this id is already known.
    void add(AddedToken token);
    void build();

    /// A piece of text: either plain text or one added token.
    struct Piece {
        std::string_view text;
        int32_t id = -1;   ///< the added token's id, or -1 for plain text
        size_t offset = 0; ///< byte offset in the searched text
    };
    /// Splits `text` at the added tokens whose `normalized` flag equals `normalizedSet`.
    void split(std::string_view text, bool normalizedSet, std::vector<Piece>& out) const;

    std::optional<int32_t> find(std::string_view content) const;
    const AddedToken* byId(int32_t id) const;
    bool empty() const { return tokens.empty(); }

private:
    struct Trie {
        struct Node {
            std::vector<std::pair<unsigned char, uint32_t>> next;
            int32_t token = -1; // index into tokens
        };
        std::vector<Node> nodes{1};
        uint32_t root[256] = {};
        void insert(std::string_view s, int32_t index);
        uint32_t child(uint32_t n, unsigned char c) const;
    };
    std::vector<AddedToken> tokens;
    std::unordered_map<int32_t, size_t> idIndex;
    std::unordered_map<std::string, size_t> contentIndex;
    Trie raw, normalizedTrie;
};

} // namespace tokenizers
