/*
 * Builds normalizers from their tokenizer.json description and runs them over UTF-8 text in place.
 * Normalizer::fromJson picks a class by type name and calls itself for the entries of a sequence,
 * whose parts then run in list order, each on the output of the one before. The caller's byte
 * limit is handed on unchanged to nested normalizers; checkGrowth compares results with it and
 * throws once they are larger. The objects hold nothing but their settings, so normalize is const
 * and carries no state from one text to the next.
 */
#include "Tokenizers/Normalizer.h"

#include "Tokenizers/Json.h"
#include "Tokenizers/Regex.h"
#include "Tokenizers/TokenizerError.h"
#include "Tokenizers/Unicode.h"

#include <utf8proc.h>

#include <cstring>
#include <optional>
#include <vector>

namespace tokenizers {

namespace {

using unicode::NormalForm;

// A size equal to the limit still passes. Steps that build text in a loop call this inside the
// loop, so runaway growth stops early instead of after the whole result is in memory.
void checkGrowth(size_t size, size_t limit) {
    if (size > limit)
        throw TokenizerFileError("The tokenizer's normalizer makes the text larger than " + std::to_string(limit) + " bytes");
}

class FormNormalizer : public Normalizer {
public:
    explicit FormNormalizer(NormalForm f) : form(f) {}
    void normalize(std::string& s, size_t limit) const override {
        s = unicode::normalize(s, form);
        checkGrowth(s.size(), limit);
    }
    NormalForm form;
};

class LowercaseNormalizer : public Normalizer {
public:
    void normalize(std::string& s, size_t limit) const override {
        s = unicode::lowercase(s);
        checkGrowth(s.size(), limit);
    }
};

// Works on scalars so that multi-byte white space is recognized, then cuts by byte offset. For "
// hi " with both sides on, a stops at 2 and b at 4, giving "hi". When all is white space, a
// reaches b, the second loop ends at once and the result is empty. The offset list needs an entry
// past the last scalar, because b starts at cps.size().
std::string stripWhitespace(std::string_view s, bool left, bool right) {
    std::vector<char32_t> cps;
    std::vector<uint32_t> off;
    unicode::decode(s, cps, off);
    size_t a = 0, b = cps.size();
    if (left) while (a < b && unicode::isWhitespace(cps[a])) ++a;
    if (right) while (b > a && unicode::isWhitespace(cps[b - 1])) --b;
    return std::string(s.substr(off[a], off[b] - off[a]));
}

class StripNormalizer : public Normalizer {
public:
    StripNormalizer(bool l, bool r) : left(l), right(r) {}
    void normalize(std::string& s, size_t) const override { s = stripWhitespace(s, left, right); }
    bool left, right;
};

// Drops scalars of one class and copies the rest. It does not decompose anything, so an accent
// goes only where it stands as a scalar of its own; BertNormalizer runs NFD first for that reason.
// The limit is not looked at here.
class StripAccentsNormalizer : public Normalizer {
public:
    // StripAccents removes every combining mark; the Bert normalizer only non-spacing ones.
    explicit StripAccentsNormalizer(unicode::HubClass m = unicode::HubClass::combiningMark) : mark(m) {}
    unicode::HubClass mark;
    void normalize(std::string& s, size_t) const override {
        std::string out;
        size_t pos = 0;
        while (pos < s.size()) {
            char32_t c = unicode::decodeOne(s, pos);
            if (!unicode::inHubClass(c, mark)) unicode::append(out, c);
        }
        s = std::move(out);
    }
};

// Replaces by regex when one is set, otherwise by literal; fromJson sets just one of the two. Both
// paths build a new string from the untouched source, so inserted content is never searched again:
// "l" to "ll" turns "ll" into "llll" and stops.
class ReplaceNormalizer : public Normalizer {
public:
    ReplaceNormalizer(std::string lit, std::optional<Regex> re, std::string content)
        : literal(std::move(lit)), regex(std::move(re)), content(std::move(content)) {}
    void normalize(std::string& s, size_t limit) const override {
        if (regex) {
            auto matches = regex->findAll(s);
            if (matches.empty()) return;
            std::string out;
            size_t last = 0;
            // Matches are byte ranges and have to come in order without overlap, or a - last would
            // wrap around. A match of zero length removes nothing but still inserts the content.
            for (auto& [a, b] : matches) {
                out.append(s, last, a - last);
                out += content;
                checkGrowth(out.size(), limit);
                last = b;
            }
            out.append(s, last);
            s = std::move(out);
            return;
        }
        // Searching for an empty literal would succeed at the same position again and again
        // without moving on.
        if (literal.empty()) return;
        std::string out;
        size_t last = 0, at;
        while ((at = s.find(literal, last)) != std::string::npos) {
            out.append(s, last, at - last);
            out += content;
            checkGrowth(out.size(), limit);
            last = at + literal.size();
        }
        // A match moves last to at least literal.size(), so zero means nothing was found and the
        // text can stay as it is.
        if (last == 0) return;
        out.append(s, last);
        s = std::move(out);
    }
    std::string literal;
    std::optional<Regex> regex;
    std::string content;
};

class PrependNormalizer : public Normalizer {
public:
    explicit PrependNormalizer(std::string p) : prefix(std::move(p)) {}
    void normalize(std::string& s, size_t limit) const override {
        // Empty text stays empty and does not turn into a lone prefix.
        if (s.empty()) return;
        checkGrowth(prefix.size() + s.size(), limit);
        s = std::string(prefix) + s;
    }
    std::string prefix;
};

// All parts share the one limit taken from the starting text, so a chain cannot multiply its
// allowance: a 10-byte text gets 64 * 10 + 4096 = 4736 bytes for every step. If a part throws, the
// text keeps what had been done to it by then. Without parts this normalizer changes nothing.
class SequenceNormalizer : public Normalizer {
public:
    void normalize(std::string& s, size_t limit) const override {
        for (auto& n : parts) n->normalize(s, limit);
    }
    std::vector<std::unique_ptr<Normalizer>> parts;
};

// Covers ideograph blocks only. Kana and Hangul lie outside these ranges, so BertNormalizer puts
// no spaces around them.
bool isChinese(char32_t c) {
    return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
           (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
           (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Cleaning and the spacing of ideographs happen in one pass over the scalars; accents and case
// follow on the whole result. With all options on, "中É" first becomes " 中 É", then loses its
// accent after NFD, and ends as " 中 e".
class BertNormalizer : public Normalizer {
public:
    bool cleanText = true, chineseChars = true, stripAccents = true, lower = true;
    void normalize(std::string& s, size_t limit) const override {
        std::string out;
        out.reserve(s.size());
        size_t pos = 0;
        while (pos < s.size()) {
            char32_t c = unicode::decodeOne(s, pos);
            if (cleanText) {
                // NUL, U+FFFD and control, format and private-use scalars go; unassigned ones stay.
                if (unicode::inHubClass(c, unicode::HubClass::bertControl)) continue;
                // Each white space scalar becomes one plain space; a run keeps its length.
                if (unicode::isWhitespace(c)) c = ' ';
            }
            if (chineseChars && isChinese(c)) {
                out.push_back(' ');
                unicode::append(out, c);
                out.push_back(' ');
                continue;
            }
            unicode::append(out, c);
        }
        if (stripAccents) {
            // Decomposing splits an accented letter into base and mark so that the mark can be
            // dropped alone. Nothing recomposes afterwards, so the text stays in NFD form.
            out = unicode::normalize(out, NormalForm::nfd);
            StripAccentsNormalizer(unicode::HubClass::bertAccent).normalize(out, limit);
        }
        if (lower) out = unicode::lowercase(out);
        // The one size check of this method, needed here because the accent step above ignores the
        // limit it is given.
        checkGrowth(out.size(), limit);
        s = std::move(out);
    }
};

// Accepts the standard and the URL alphabet, and skips any other character, including '=' padding
// and line breaks. Bits are collected until a byte is complete: "TW" gives 19 and 22, so acc is
// 1238 with 12 bits, and 1238 >> 4 is 77, the letter M. Fewer than 8 bits left at the end are
// dropped.
std::string base64Decode(std::string_view in) {
    auto val = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+' || c == '-') return 62;
        if (c == '/' || c == '_') return 63;
        return -1;
    };
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    for (char c : in) {
        int v = val(c);
        if (v < 0) continue;
        // Older bits fall off the top of acc, which does no harm since only the lowest bits are
        // still to be read.
        acc = (acc << 6) | uint32_t(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return out;
}

// SentencePiece's precompiled character map: a double-array trie over UTF-8 bytes whose
// values point into a blob of NUL-terminated replacement strings.
class PrecompiledNormalizer : public Normalizer {
public:
    // The decoded blob holds a 4-byte trie size in bytes, the trie units, then the replacement
    // strings. A size of 8 means two units, with the strings starting at byte 12. Numbers are
    // copied in the machine's own byte order.
    explicit PrecompiledNormalizer(std::string_view base64) {
        std::string blob = base64Decode(base64);
        if (blob.size() < 4) json::malformed("precompiled character map is too short");
        uint32_t trieSize;
        std::memcpy(&trieSize, blob.data(), 4);
        // The blob has at least 4 bytes here, so the subtraction cannot wrap. This check is what
        // keeps the copy and the substr below inside the blob.
        if (trieSize % 4 || trieSize > blob.size() - 4) json::malformed("precompiled character map is corrupt");
        units.resize(trieSize / 4);
        std::memcpy(units.data(), blob.data() + 4, trieSize);
        normalized = blob.substr(4 + trieSize);
    }
    void normalize(std::string& s, size_t limit) const override {
        std::string out;
        out.reserve(s.size());
        size_t pos = 0;
        utf8proc_int32_t state = 0;
        // Walk grapheme clusters; a short cluster may be replaced whole, else scalar by scalar.
        while (pos < s.size()) {
            size_t start = pos;
            size_t p = pos;
            char32_t prev = unicode::decodeOne(s, p);
            size_t end = p;
            while (end < s.size()) {
                size_t q = end;
                char32_t next = unicode::decodeOne(s, q);
                if (utf8proc_grapheme_break_stateful(int32_t(prev), int32_t(next), &state)) break;
                prev = next;
                end = q;
            }
            // The break state belongs to one cluster; carried over, it could change where the next
            // one ends.
            state = 0;
            std::string_view g(s.data() + start, end - start);
            // Only clusters of up to 5 bytes are looked up whole. Longer ones, and those without
            // an entry, go scalar by scalar below.
            if (g.size() < 6) {
                // Tests whether there is an entry, not whether it has text: an empty replacement
                // deletes the cluster.
                if (auto r = transform(g)) {
                    out += *r;
                    checkGrowth(out.size(), limit);
                    pos = end;
                    continue;
                }
            }
            size_t k = start;
            while (k < end) {
                size_t cs = k;
                unicode::decodeOne(s, k);
                std::string_view ch(s.data() + cs, k - cs);
                if (auto r = transform(ch)) out += *r; else out += ch;
            }
            checkGrowth(out.size(), limit);
            pos = end;
        }
        s = std::move(out);
    }

private:
    std::vector<uint32_t> units;
    std::string normalized;

    // Walks the trie byte by byte and returns at the first unit that carries a value, so the
    // shortest stored prefix of the key decides. No value means "leave the text alone". Every
    // index is checked against its table because the data comes from the file. The view points
    // into normalized and lives as long as this object.
    std::optional<std::string_view> transform(std::string_view key) const {
        if (units.empty()) return std::nullopt;
        // Bits 10 and up hold the offset, and bit 9 scales it by 256: a field of 3 gives 3, or 768
        // with bit 9 set.
        auto offset = [](uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
        size_t node = 0;
        uint32_t unit = units[0];
        node ^= offset(unit);
        for (unsigned char c : key) {
            node ^= c;
            if (node >= units.size()) return std::nullopt;
            unit = units[node];
            // The low byte must equal the input byte. Bit 31 is kept in the comparison so that a
            // unit holding a value can never pass for a byte.
            if ((unit & ((1u << 31) | 0xFF)) != c) return std::nullopt;
            node ^= offset(unit);
            if (node >= units.size()) return std::nullopt;
            // Bit 8 says that a key ends here; its value sits in the unit the offset just led to.
            if ((unit >> 8) & 1) {
                size_t index = units[node] & ((1u << 31) - 1);
                if (index >= normalized.size()) return std::nullopt;
                // With strings "a\0bc\0", index 2 finds the NUL at 4 and yields "bc". A last
                // string without a NUL runs to the end.
                size_t e = normalized.find('\0', index);
                if (e == std::string::npos) e = normalized.size();
                return std::string_view(normalized).substr(index, e - index);
            }
        }
        return std::nullopt;
    }
};

} // namespace

// Type names must match exactly, and an unknown one throws, since skipping a step would silently
// change the token ids.
std::unique_ptr<Normalizer> Normalizer::fromJson(const simdjson::dom::element& e) {
    std::string t = json::type(e, "normalizer");
    if (t == "NFC") return std::make_unique<FormNormalizer>(NormalForm::nfc);
    if (t == "NFD") return std::make_unique<FormNormalizer>(NormalForm::nfd);
    if (t == "NFKC") return std::make_unique<FormNormalizer>(NormalForm::nfkc);
    if (t == "NFKD") return std::make_unique<FormNormalizer>(NormalForm::nfkd);
    if (t == "Lowercase") return std::make_unique<LowercaseNormalizer>();
    if (t == "StripAccents") return std::make_unique<StripAccentsNormalizer>();
    if (t == "Strip") return std::make_unique<StripNormalizer>(json::boolean(e, "strip_left", true), json::boolean(e, "strip_right", true));
    if (t == "Prepend") return std::make_unique<PrependNormalizer>(json::string(e, "prepend"));
    if (t == "Replace") {
        auto pattern = json::field(e, "pattern");
        if (!pattern) json::malformed("Replace normalizer without a pattern");
        std::string content = json::string(e, "content");
        if (auto lit = json::field(*pattern, "String")) return std::make_unique<ReplaceNormalizer>(std::string(std::string_view(*lit)), std::nullopt, content);
        if (auto re = json::field(*pattern, "Regex")) return std::make_unique<ReplaceNormalizer>("", Regex(std::string_view(*re)), content);
        json::malformed("Replace normalizer pattern");
    }
    if (t == "Sequence") {
        auto seq = std::make_unique<SequenceNormalizer>();
        auto list = json::field(e, "normalizers");
        // A missing list gives an empty sequence, which leaves text unchanged.
        if (list && list->is_array())
            for (auto item : simdjson::dom::array(*list)) seq->parts.push_back(fromJson(item));
        return seq;
    }
    if (t == "BertNormalizer") {
        auto b = std::make_unique<BertNormalizer>();
        b->cleanText = json::boolean(e, "clean_text", true);
        b->chineseChars = json::boolean(e, "handle_chinese_chars", true);
        b->lower = json::boolean(e, "lowercase", true);
        // Has to come after lower is read: without its own setting, accent stripping follows the
        // lowercase option.
        b->stripAccents = json::boolean(e, "strip_accents", b->lower);
        return b;
    }
    if (t == "Precompiled") {
        std::string map = json::string(e, "precompiled_charsmap");
        // No map means nothing to replace, so an empty sequence stands in, where the constructor
        // would refuse the blob as too short.
        if (map.empty()) return std::make_unique<SequenceNormalizer>();
        return std::make_unique<PrecompiledNormalizer>(map);
    }
    throw TokenizerFileError("Unsupported normalizer in tokenizer file: " + t);
}

} // namespace tokenizers
