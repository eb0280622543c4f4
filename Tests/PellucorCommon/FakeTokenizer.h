/*
 * Maps ids to byte strings and back, with special tokens kept in a text table of their own. Adding
 * tokens fills the tables that encoding, decoding and lookups read, so a token has to be added
 * before text containing it is encoded. Encoding takes the longest token at each position, while
 * decoding joins the bytes of the tokens first and repairs invalid UTF-8 afterwards, so a
 * character split over tokens comes back whole.
 */
#pragma once

// A small tokenizer for tests: ids map to byte strings (so one character may be split over
// several tokens), some ids are special (control) tokens, and decoding replaces invalid UTF-8 by
// U+FFFD the way real tokenizers do.

#include "PellucorCommon/Tokenizer.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace pellucor::testing {

// The overrides would hide the base class overloads of the same names; the using lines keep those
// callable, such as applyChatTemplate with messages alone.
class FakeTokenizer : public Tokenizer {
public:
    using Tokenizer::applyChatTemplate;
    using Tokenizer::decode;
    using Tokenizer::encode;

    // Adds a token and returns its id.
    TokenId add(const std::string& bytes, bool special = false) {
        // Ids count up from 0. Adding the same bytes again gives a new id: text lookups then
        // return the newer one, while the older still decodes.
        TokenId id = nextId_++;
        vocab_[id] = bytes;
        if (special) special_.insert(id);
        else byText_[bytes] = id;
        if (special) specialByText_[bytes] = id;
        return id;
    }
    // A vocabulary of every single byte, so that any text encodes.
    static std::shared_ptr<FakeTokenizer> withBytes() {
        auto t = std::make_shared<FakeTokenizer>();
        // Byte b gets id b because the vocabulary starts empty, which lets tests append byte
        // values as ids. The count of 1 makes the zero byte a real one-character string.
        for (int b = 0; b < 256; ++b) t->add(std::string(1, static_cast<char>(b)));
        return t;
    }
    TokenId id(const std::string& text) const {
        if (auto it = specialByText_.find(text); it != specialByText_.end()) return it->second;
        // Unknown text throws std::out_of_range, so a misspelt token ends the test instead of
        // yielding a wrong id.
        return byText_.at(text);
    }
    std::vector<TokenId> ids(std::initializer_list<std::string> texts) const {
        std::vector<TokenId> out;
        for (const auto& t : texts) out.push_back(id(t));
        return out;
    }

    std::vector<TokenId> encode(std::string_view text, bool addSpecialTokens) const override {
        std::vector<TokenId> out;
        // The flag governs only the leading token; special tokens spelled out in the text are
        // recognised either way.
        if (addSpecialTokens && bos_) out.push_back(*bos_);
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t bestLen = 0;
            TokenId best = -1;
            for (const auto* table : {&specialByText_, &byText_}) {
                for (const auto& [s, i] : *table) {
                    // The strict comparison lets the special table, searched first, win a tie. It
                    // also shuts out empty tokens, which would match without moving the position
                    // and loop forever.
                    if (s.size() > bestLen && text.compare(pos, s.size(), s) == 0) {
                        bestLen = s.size();
                        best = i;
                    }
                }
            }
            if (bestLen == 0) {
                ++pos; // unknown byte: dropped
                continue;
            }
            out.push_back(best);
            pos += bestLen;
        }
        return out;
    }

    std::string decode(std::span<const TokenId> ids, bool skipSpecialTokens) const override {
        std::string bytes;
        for (TokenId id : ids) {
            if (skipSpecialTokens && special_.count(id)) continue;
            auto it = vocab_.find(id);
            if (it != vocab_.end()) bytes += it->second;
        }
        // Repairing token by token would turn C3 and A9 into two replacement characters instead of
        // one "é".
        return lossy(bytes);
    }

    std::optional<TokenId> convertTokenToId(std::string_view token) const override {
        std::string t(token);
        if (auto it = specialByText_.find(t); it != specialByText_.end()) return it->second;
        if (auto it = byText_.find(t); it != byText_.end()) return it->second;
        return std::nullopt;
    }
    std::optional<std::string> convertIdToToken(TokenId id) const override {
        auto it = vocab_.find(id);
        if (it == vocab_.end()) return std::nullopt;
        return it->second;
    }
    std::optional<std::string> bosToken() const override { return bos_ ? convertIdToToken(*bos_) : std::nullopt; }
    std::optional<std::string> eosToken() const override { return eos_ ? convertIdToToken(*eos_) : std::nullopt; }
    std::optional<std::string> unknownToken() const override { return unk_ ? convertIdToToken(*unk_) : std::nullopt; }
    std::vector<TokenId> applyChatTemplate(const nlohmann::json& messages, const nlohmann::json*,
                                           const nlohmann::json*) const override {
        if (!hasTemplate) throw TokenizerError(TokenizerError::Kind::missingChatTemplate);
        std::string text;
        // A message with role "user" and content "hi" becomes "user: hi" and a line feed; a
        // missing field counts as empty.
        for (const auto& m : messages) text += m.value("role", "") + ": " + m.value("content", "") + "\n";
        return encode(text, false);
    }

    // Tests set these directly; an unset id means the tokenizer has no such token.
    std::optional<TokenId> bos_, eos_, unk_;
    bool hasTemplate = true;

    static std::string lossy(const std::string& bytes) {
        std::string out;
        std::size_t i = 0;
        auto cont = [&](std::size_t k) {
            return k < bytes.size() && (static_cast<unsigned char>(bytes[k]) & 0xC0) == 0x80;
        };
        while (i < bytes.size()) {
            auto c = static_cast<unsigned char>(bytes[i]);
            // The top bits of the first byte give the length, and 0 marks a byte that cannot start
            // a character, such as a stray continuation byte.
            std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
            std::size_t have = 1;
            while (len > 1 && have < len && cont(i + have)) ++have;
            // E2 82 followed by "a" has two of three bytes: it gives one replacement character,
            // skips both bytes and goes on at "a".
            if (len == 0 || have < len) {
                out += "\xEF\xBF\xBD";
                i += std::max<std::size_t>(have, 1);
            } else {
                out.append(bytes, i, len);
                i += len;
            }
        }
        return out;
    }

private:
    TokenId nextId_ = 0;
    std::map<TokenId, std::string> vocab_;
    std::set<TokenId> special_;
    std::map<std::string, TokenId> byText_;
    std::map<std::string, TokenId> specialByText_;
};

} // namespace pellucor::testing
