/*
 * Turns token strings back into text through steps built from a tokenizer's JSON description.
 * Every step rewrites the same vector in place: some edit each string separately, others join
 * strings, so the order of steps matters. After a fuse, for example, later steps that treat the
 * first or last token differently see just one. The one-argument decode derives a size limit from
 * the incoming text and hands it down; of the steps here, the literal replacement enforces it.
 */
#include "Tokenizers/Decoder.h"

#include "Tokenizers/Json.h"
#include "Tokenizers/Normalizer.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

namespace tokenizers {

namespace {

// Replaces every `from` in `s` by `to`; throws when the text would grow past `limit` bytes.
void replaceAll(std::string& s, std::string_view from, std::string_view to, size_t limit = SIZE_MAX) {
    // An empty `from` would match at the same place forever, since `last` would never advance.
    if (from.empty() || s.find(from) == std::string::npos) return;
    std::string out;
    size_t last = 0, at;
    while ((at = s.find(from, last)) != std::string::npos) {
        out.append(s, last, at - last);
        out.append(to);
        if (out.size() > limit)
            throw TokenizerFileError("The tokenizer's decoder makes the text larger than its limit of " + std::to_string(limit) + " bytes");
        // The search resumes behind the match in the source, so inserted text is not searched
        // again: replacing "aa" by "a" turns "aaa" into "aa".
        last = at + from.size();
    }
    out.append(s, last);
    s = std::move(out);
}

// Maps each character of a token back to one byte. The bytes of all tokens are joined before UTF-8
// decoding, because one character may be spread over several tokens.
class ByteLevelDecoder : public Decoder {
public:
    void decode(std::vector<std::string>& tokens, size_t) const override {
        std::string bytes;
        for (auto& t : tokens) {
            size_t start = bytes.size();
            size_t pos = 0;
            bool ok = true;
            while (pos < t.size()) {
                int b = unicode::charToByte(unicode::decodeOne(t, pos));
                if (b < 0) { ok = false; break; }
                bytes.push_back(static_cast<char>(b));
            }
            if (!ok) {
                // A token with a character outside the byte map is kept as written, so the bytes
                // already taken from it are removed first.
                bytes.resize(start);
                bytes += t;
            }
        }
        // Leaves exactly one string, even when the token list was empty.
        tokens.assign(1, unicode::fromUtf8Lossy(bytes));
    }
};

class ByteFallbackDecoder : public Decoder {
public:
    // Reads a token of the form "<0x41>" as its byte, here 4 * 16 + 1 = 65, and gives -1 for
    // anything else. The length check comes first so that the indexing stays in range.
    static int byteOf(const std::string& t) {
        if (t.size() != 6 || t[0] != '<' || t[1] != '0' || t[2] != 'x' || t[5] != '>') return -1;
        auto hex = [](char c) { return (c >= '0' && c <= '9') ? c - '0' : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : -1; };
        int h = hex(t[3]), l = hex(t[4]);
        return h < 0 || l < 0 ? -1 : h * 16 + l;
    }
    void decode(std::vector<std::string>& tokens, size_t) const override {
        std::vector<std::string> out;
        std::string pending;
        size_t pendingCount = 0;
        // Ends a run of byte tokens. A run that is valid UTF-8 becomes one string: "<0xC3>",
        // "<0xA9>" give a single character. Otherwise every byte in the run yields its own
        // replacement string, including any that were valid by themselves.
        auto flush = [&] {
            if (!pendingCount) return;
            if (unicode::isValidUtf8(pending)) out.push_back(pending);
            else for (size_t i = 0; i < pendingCount; ++i) out.push_back("\xEF\xBF\xBD");
            pending.clear();
            pendingCount = 0;
        };
        for (auto& t : tokens) {
            int b = byteOf(t);
            if (b >= 0) {
                pending.push_back(static_cast<char>(b));
                ++pendingCount;
            } else {
                // The pending bytes must go out before this token, or the text would change order.
                flush();
                out.push_back(std::move(t));
            }
        }
        flush();
        tokens = std::move(out);
    }
};

// Joins all tokens into one string; an empty list becomes one empty string.
class FuseDecoder : public Decoder {
public:
    void decode(std::vector<std::string>& tokens, size_t) const override {
        std::string all;
        for (auto& t : tokens) all += t;
        tokens.assign(1, std::move(all));
    }
};

class StripDecoder : public Decoder {
public:
    std::string content;
    size_t start, stop;
    StripDecoder(std::string c, size_t a, size_t b) : content(std::move(c)), start(a), stop(b) {}
    void decode(std::vector<std::string>& tokens, size_t) const override {
        if (content.empty()) return;
        for (auto& t : tokens) {
            size_t a = 0;
            // Removes up to `start` copies from the front. `a` moves only past full matches, so it
            // never exceeds the token's length and compare cannot throw.
            for (size_t k = 0; k < start && t.compare(a, content.size(), content) == 0; ++k) a += content.size();
            size_t b = t.size();
            // The bound on b keeps the back from cutting into what the front already removed. For
            // the token " " with content " " and start = stop = 1, a and b are both 1 and the
            // result is empty.
            for (size_t k = 0; k < stop && b >= a + content.size() && t.compare(b - content.size(), content.size(), content) == 0; ++k)
                b -= content.size();
            t = t.substr(a, b - a);
        }
    }
};

class ReplaceDecoder : public Decoder {
public:
    std::string from, to;
    ReplaceDecoder(std::string f, std::string t) : from(std::move(f)), to(std::move(t)) {}
    void decode(std::vector<std::string>& tokens, size_t limit) const override {
        // What the other texts take leaves the rest of the limit to the one being rewritten.
        size_t others = 0;
        for (auto& t : tokens) others += t.size();
        for (auto& t : tokens) {
            // `others` now covers the tokens before this one at their new size and those after it
            // at their old size. With limit 100 and tokens of 40 and 30 bytes, the first may grow
            // to 70.
            others -= t.size();
            // Keeps the unsigned subtraction below from wrapping around to a huge limit.
            if (others > limit) others = limit;
            replaceAll(t, from, to, limit - others);
            others += t.size();
        }
    }
};

class MetaspaceDecoder : public Decoder {
public:
    std::string replacement;
    bool stripFirst;
    MetaspaceDecoder(std::string r, bool s) : replacement(std::move(r)), stripFirst(s) {}
    void decode(std::vector<std::string>& tokens, size_t) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            replaceAll(tokens[i], replacement, " ");
            // Only the first token loses a leading space. With "_" as the replacement, "_Hi",
            // "_you" become "Hi", " you".
            if (i == 0 && stripFirst && !tokens[i].empty() && tokens[i][0] == ' ') tokens[i].erase(0, 1);
        }
    }
};

// Glues continuation pieces to the word before them and puts a space ahead of other tokens: "un",
// "##able", "now" become "un", "able", " now". The first token gets neither treatment, so it keeps
// a prefix it may have.
class WordPieceDecoder : public Decoder {
public:
    std::string prefix;
    bool cleanup;
    WordPieceDecoder(std::string p, bool c) : prefix(std::move(p)), cleanup(c) {}
    void decode(std::vector<std::string>& tokens, size_t) const override {
        for (size_t i = 0; i < tokens.size(); ++i) {
            auto& t = tokens[i];
            if (i != 0) {
                if (!prefix.empty() && t.compare(0, prefix.size(), prefix) == 0) t.erase(0, prefix.size());
                else t = std::string(" ") + t;
            }
            // Cleanup must follow the added space: a "." token first becomes " ." and is then
            // reduced to ".".
            if (cleanup) t = cleanUpTokenization(std::move(t));
        }
    }
};

class BpeSuffixDecoder : public Decoder {
public:
    std::string suffix;
    explicit BpeSuffixDecoder(std::string s) : suffix(std::move(s)) {}
    void decode(std::vector<std::string>& tokens, size_t) const override {
        // The suffix marks the end of a word and turns into a space, except in the last token,
        // where it vanishes: "lo", "w</w>", "er</w>" become "lo", "w ", "er".
        for (size_t i = 0; i < tokens.size(); ++i) replaceAll(tokens[i], suffix, i + 1 == tokens.size() ? "" : " ");
    }
};

class SequenceDecoder : public Decoder {
public:
    std::vector<std::unique_ptr<Decoder>> parts;
    void decode(std::vector<std::string>& tokens, size_t limit) const override {
        // Each part works on the output of the one before. All get the same limit, which is not
        // recomputed between parts.
        for (auto& p : parts) p->decode(tokens, limit);
    }
};

} // namespace

void Decoder::decode(std::vector<std::string>& tokens) const {
    size_t total = 0;
    for (auto& t : tokens) total += t.size();
    decode(tokens, textGrowthLimit(total));
}

// Applies the rules one after another, each to the result of the last, so "is n't it ?" first
// becomes "is n't it?" and then "isn't it?".
std::string cleanUpTokenization(std::string s) {
    static const std::pair<const char*, const char*> rules[] = {
        {" .", "."}, {" ?", "?"}, {" !", "!"}, {" ,", ","}, {" ' ", "'"}, {" n't", "n't"},
        {" 'm", "'m"}, {" 's", "'s"}, {" 've", "'ve"}, {" 're", "'re"},
    };
    for (auto& [from, to] : rules) replaceAll(s, from, to);
    return s;
}

std::unique_ptr<Decoder> Decoder::fromJson(const simdjson::dom::element& e) {
    std::string t = json::type(e, "decoder");
    if (t == "ByteLevel") return std::make_unique<ByteLevelDecoder>();
    if (t == "ByteFallback") return std::make_unique<ByteFallbackDecoder>();
    if (t == "Fuse") return std::make_unique<FuseDecoder>();
    // Negative counts are raised to 0 before the cast, which would otherwise turn them into
    // enormous unsigned values.
    if (t == "Strip")
        return std::make_unique<StripDecoder>(json::string(e, "content", " "), static_cast<size_t>(std::max<int64_t>(0, json::integer(e, "start", 0))),
                                              static_cast<size_t>(std::max<int64_t>(0, json::integer(e, "stop", 0))));
    if (t == "Replace") {
        auto pattern = json::field(e, "pattern");
        if (!pattern) json::malformed("Replace decoder without a pattern");
        // Only a literal pattern is supported; a pattern without a "String" entry is rejected
        // while loading.
        auto lit = json::field(*pattern, "String");
        if (!lit) throw TokenizerFileError("Unsupported decoder in tokenizer file: Replace with a regular expression");
        return std::make_unique<ReplaceDecoder>(std::string(std::string_view(*lit)), json::string(e, "content"));
    }
    if (t == "Metaspace") {
        std::string scheme = json::string(e, "prepend_scheme");
        // A non-empty prepend_scheme decides alone, and every value but "never" strips the space.
        // add_prefix_space counts only when the scheme is empty.
        bool strip = scheme.empty() ? json::boolean(e, "add_prefix_space", true) : scheme != "never";
        return std::make_unique<MetaspaceDecoder>(json::string(e, "replacement", "\xE2\x96\x81"), strip);
    }
    if (t == "WordPiece") return std::make_unique<WordPieceDecoder>(json::string(e, "prefix", "##"), json::boolean(e, "cleanup", true));
    if (t == "BPEDecoder") return std::make_unique<BpeSuffixDecoder>(json::string(e, "suffix", "</w>"));
    if (t == "Sequence") {
        auto seq = std::make_unique<SequenceDecoder>();
        auto list = json::field(e, "decoders");
        if (list && list->is_array())
            for (auto item : simdjson::dom::array(*list)) seq->parts.push_back(fromJson(item));
        return seq;
    }
    throw TokenizerFileError("Unsupported decoder in tokenizer file: " + t);
}

} // namespace tokenizers
