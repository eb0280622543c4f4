#include "Tokenizers/Unicode.h"

#include <utf8proc.h>

#include <array>
#include <iterator>
#include <memory>

namespace tokenizers::unicode {

// The caller must ensure pos < s.size(), as the first byte is read unchecked. The lead byte gives
// the length and the top bits, and each further byte adds six bits: E2 82 AC starts with 0x02,
// becomes 0x82, then 0x20AC.
char32_t decodeOne(std::string_view s, size_t& pos) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t n = s.size();
    unsigned char c = p[pos];
    if (c < 0x80) {
        ++pos;
        return c;
    }
    int len = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if ((c & 0xE0) == 0xC0) { len = 2; cp = c & 0x1F; minimum = 0x80; }
    else if ((c & 0xF0) == 0xE0) { len = 3; cp = c & 0x0F; minimum = 0x800; }
    else if ((c & 0xF8) == 0xF0) { len = 4; cp = c & 0x07; minimum = 0x10000; }
    else { ++pos; return 0xFFFD; }
    // A cut-off sequence uses up one byte, so its remaining bytes are decoded again by themselves:
    // E2 82 at the end of the text gives two U+FFFD here but one in fromUtf8Lossy.
    if (pos + len > n) { ++pos; return 0xFFFD; }
    for (int i = 1; i < len; ++i) {
        unsigned char d = p[pos + i];
        if ((d & 0xC0) != 0x80) { ++pos; return 0xFFFD; }
        cp = (cp << 6) | (d & 0x3F);
    }
    // The bit pattern alone also admits overlong forms (C0 80 would decode to 0), surrogates and
    // values past U+10FFFF, so the finished value is checked against the minimum for its length.
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) { ++pos; return 0xFFFD; }
    pos += len;
    return cp;
}

// The value is not checked, so the caller must pass a scalar. The branch fixes the length: U+20AC
// is below 0x10000 and becomes the three bytes E2 82 AC.
void append(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

std::string encode(char32_t cp) {
    std::string s;
    append(s, cp);
    return s;
}

// `offsets` ends up one longer than `cps`, so scalar i covers the bytes from offsets[i] to
// offsets[i + 1] without a special case for the last. A one-byte letter followed by a two-byte one
// gives 0, 1, 3; empty text gives just 0.
void decode(std::string_view s, std::vector<char32_t>& cps, std::vector<uint32_t>& offsets) {
    cps.clear();
    offsets.clear();
    size_t pos = 0;
    while (pos < s.size()) {
        offsets.push_back(static_cast<uint32_t>(pos));
        cps.push_back(decodeOne(s, pos));
    }
    offsets.push_back(static_cast<uint32_t>(s.size()));
}

namespace {
// Length of the valid sequence at i, or 0 with `bad` = length of the maximal invalid subpart.
size_t validAt(const unsigned char* p, size_t n, size_t i, size_t& bad) {
    unsigned char c = p[i];
    bad = 1;
    if (c < 0x80) return 1;
    int len;
    unsigned char lo = 0x80, hi = 0xBF;
    // Narrowing the second byte's range is enough to reject overlong forms (E0, F0), surrogates
    // (ED) and values above U+10FFFF (F4), so the value itself never has to be computed.
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c >= 0xE1 && c <= 0xEC) len = 3;
    else if (c == 0xED) { len = 3; hi = 0x9F; }
    else if (c >= 0xEE && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else return 0;
    for (int k = 1; k < len; ++k) {
        // The k bytes accepted so far form one invalid part, and the byte that failed is read
        // afresh. In E2 82 41 the check fails at k = 2, so the caller skips two bytes and keeps
        // the 41.
        if (i + k >= n) { bad = k; return 0; }
        unsigned char d = p[i + k];
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (d < l || d > h) { bad = k; return 0; }
    }
    return len;
}
} // namespace

std::string fromUtf8Lossy(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t n = bytes.size();
    std::string out;
    out.reserve(n);
    size_t i = 0;
    // Every turn moves on, since `bad` is at least 1 whenever the length is 0. The output may
    // outgrow the reserved size, because one invalid byte turns into the three bytes of U+FFFD.
    while (i < n) {
        size_t bad;
        size_t len = validAt(p, n, i, bad);
        if (len) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += bad;
        }
    }
    return out;
}

bool isValidUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t i = 0, bad;
    while (i < bytes.size()) {
        size_t len = validAt(p, bytes.size(), i, bad);
        if (!len) return false;
        i += len;
    }
    return true;
}

namespace {
uint32_t categoryBit(utf8proc_category_t c) {
    switch (c) {
    case UTF8PROC_CATEGORY_LU: return Lu;
    case UTF8PROC_CATEGORY_LL: return Ll;
    case UTF8PROC_CATEGORY_LT: return Lt;
    case UTF8PROC_CATEGORY_LM: return Lm;
    case UTF8PROC_CATEGORY_LO: return Lo;
    case UTF8PROC_CATEGORY_MN: return Mn;
    case UTF8PROC_CATEGORY_MC: return Mc;
    case UTF8PROC_CATEGORY_ME: return Me;
    case UTF8PROC_CATEGORY_ND: return Nd;
    case UTF8PROC_CATEGORY_NL: return Nl;
    case UTF8PROC_CATEGORY_NO: return No;
    case UTF8PROC_CATEGORY_PC: return Pc;
    case UTF8PROC_CATEGORY_PD: return Pd;
    case UTF8PROC_CATEGORY_PS: return Ps;
    case UTF8PROC_CATEGORY_PE: return Pe;
    case UTF8PROC_CATEGORY_PI: return Pi;
    case UTF8PROC_CATEGORY_PF: return Pf;
    case UTF8PROC_CATEGORY_PO: return Po;
    case UTF8PROC_CATEGORY_SM: return Sm;
    case UTF8PROC_CATEGORY_SC: return Sc;
    case UTF8PROC_CATEGORY_SK: return Sk;
    case UTF8PROC_CATEGORY_SO: return So;
    case UTF8PROC_CATEGORY_ZS: return Zs;
    case UTF8PROC_CATEGORY_ZL: return Zl;
    case UTF8PROC_CATEGORY_ZP: return Zp;
    case UTF8PROC_CATEGORY_CC: return Cc;
    case UTF8PROC_CATEGORY_CF: return Cf;
    case UTF8PROC_CATEGORY_CS: return Cs;
    case UTF8PROC_CATEGORY_CO: return Co;
    default: return Cn;
    }
}

// Category bits need 32-bit values, so the table keeps the bit's index, which fits in a byte: Nd
// is 1 << 8, is stored as 8 and is shifted back by `category`.
struct CategoryTable {
    std::array<uint8_t, 0x10000> small{};
    CategoryTable() {
        for (char32_t c = 0; c < 0x10000; ++c)
            small[c] = static_cast<uint8_t>(__builtin_ctz(categoryBit(utf8proc_category(static_cast<utf8proc_int32_t>(c)))));
    }
};
const CategoryTable& table() {
    // The table is built once, on the first call, and is never freed, so it can still be read
    // while other static objects are being destroyed.
    static const auto* t = new CategoryTable();
    return *t;
}
} // namespace

uint32_t category(char32_t cp) {
    if (cp < 0x10000) return 1u << table().small[cp];
    if (cp > 0x10FFFF) return Cn;
    return categoryBit(utf8proc_category(static_cast<utf8proc_int32_t>(cp)));
}

// The ranges are exact: U+200A counts, while the zero-width space U+200B right after it does not.
bool isWhitespace(char32_t c) {
    if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
    return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
           c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

namespace {
// Both ends are part of the range, which the searches below rely on when they compare with `<` and
// `>`.
struct ScalarRange {
    char32_t first, last;
};
struct CategoryRange {
    char32_t first, last;
    uint32_t bit;
};
#include "Tokenizers/HubClasses.inc"

// regex_category for the basic plane, one category index per scalar.
struct RegexCategoryTable {
    // An entry that no range fills stays 0 and would read back as bit 0, which is Lu, so the
    // ranges have to cover the whole basic plane.
    std::array<uint8_t, 0x10000> small{};
    RegexCategoryTable() {
        // A range may run past the basic plane; the second condition stops the fill at the end of
        // the array, and `regexCategory` searches the ranges for the rest.
        for (auto& r : regex_category)
            for (char32_t c = r.first; c <= r.last && c < 0x10000; ++c) small[c] = static_cast<uint8_t>(__builtin_ctz(r.bit));
    }
};

// Binary search over the half-open span [lo, hi). The table must be sorted and its ranges must not
// overlap, otherwise a member can be missed.
template <size_t N>
bool inRanges(const ScalarRange (&table)[N], char32_t c) {
    size_t lo = 0, hi = N;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (c < table[mid].first) hi = mid;
        else if (c > table[mid].last) lo = mid + 1;
        else return true;
    }
    return false;
}
} // namespace

bool inHubClass(char32_t c, HubClass k) {
    switch (k) {
    case HubClass::word: return inRanges(word, c);
    case HubClass::whitespaceWord: return inRanges(whitespace_word, c);
    case HubClass::bertPunctuation: return inRanges(bert_punctuation, c);
    case HubClass::bertControl: return inRanges(bert_control, c);
    case HubClass::bertAccent: return inRanges(bert_accent, c);
    case HubClass::combiningMark: return inRanges(combining_mark, c);
    }
    return false;
}

// The basic plane is answered by one array read; higher scalars go through a binary search that
// needs `regex_category` in ascending order. A scalar between two ranges comes back as Cn.
uint32_t regexCategory(char32_t c) {
    static const auto* t = new RegexCategoryTable();
    if (c < 0x10000) return 1u << t->small[c];
    size_t lo = 0, hi = std::size(regex_category);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (c < regex_category[mid].first) hi = mid;
        else if (c > regex_category[mid].last) lo = mid + 1;
        else return regex_category[mid].bit;
    }
    return Cn;
}

// Of the numbers only decimal digits (Nd) count outside ASCII: the superscript two, U+00B2, is in
// No and is therefore not a word character.
bool isWordChar(char32_t c) {
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    return (category(c) & (L | M | Nd | Pc)) != 0;
}

// Maps one code point to one code point, so a lowercase form made of several has to be handled by
// the caller, as `lowercase` does for U+0130.
char32_t toLower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    return static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(cp)));
}

char32_t toUpper(char32_t cp) {
    if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
    return static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp)));
}

namespace {
// utf8proc_map reports an error on malformed UTF-8, so the run is repaired first. If mapping still
// fails, the repaired text is returned without normalization. On success the buffer belongs to
// this function and is released with free.
std::string normalizeRun(std::string_view s, int options) {
    std::string valid = fromUtf8Lossy(s);
    utf8proc_uint8_t* result = nullptr;
    utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(valid.data()),
                                      static_cast<utf8proc_ssize_t>(valid.size()), &result,
                                      static_cast<utf8proc_option_t>(options));
    if (n < 0) return valid;
    std::string out(reinterpret_cast<char*>(result), static_cast<size_t>(n));
    free(result);
    return out;
}
} // namespace

std::string normalize(std::string_view s, NormalForm form) {
    int options = UTF8PROC_STABLE;
    switch (form) {
    case NormalForm::nfc: options |= UTF8PROC_COMPOSE; break;
    case NormalForm::nfd: options |= UTF8PROC_DECOMPOSE; break;
    case NormalForm::nfkc: options |= UTF8PROC_COMPOSE | UTF8PROC_COMPAT; break;
    case NormalForm::nfkd: options |= UTF8PROC_DECOMPOSE | UTF8PROC_COMPAT; break;
    }
    // ASCII is unchanged by every normal form unless a combining mark follows it, so only the
    // non-ASCII runs (with the one character before each) go through utf8proc.
    std::string out;
    out.reserve(s.size());
    size_t i = 0, n = s.size();
    while (i < n) {
        size_t j = i;
        while (j < n && static_cast<unsigned char>(s[j]) < 0x80) ++j;
        if (j == n) {
            out.append(s.substr(i));
            break;
        }
        // The preceding ASCII character joins the run because a mark may combine with it: for "e"
        // followed by U+0301, j is 1 and runStart is 0, so NFC sees both and yields the single
        // U+00E9.
        size_t runStart = j > i ? j - 1 : j;
        out.append(s.substr(i, runStart - i));
        size_t k = j;
        while (k < n && static_cast<unsigned char>(s[k]) >= 0x80) ++k;
        out += normalizeRun(s.substr(runStart, k - runStart), options);
        i = k;
    }
    return out;
}

// ASCII is handled bytewise and the rest code point by code point. Invalid bytes come out as
// U+FFFD, so the result can be longer than the input.
std::string lowercase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) {
        unsigned char c = static_cast<unsigned char>(s[pos]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
            ++pos;
        } else if (c == 0xC4 && pos + 1 < s.size() && static_cast<unsigned char>(s[pos + 1]) == 0xB0) {
            out.append("i\xCC\x87"); // U+0130 lowercases to i + combining dot above
            pos += 2;
        } else {
            append(out, toLower(decodeOne(s, pos)));
        }
    }
    return out;
}

std::string uppercase(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    size_t pos = 0;
    while (pos < s.size()) append(out, toUpper(decodeOne(s, pos)));
    return out;
}

namespace {
struct ByteTables {
    char32_t toChar[256];
    std::array<int16_t, 512> toByte;
    ByteTables() {
        toByte.fill(-1);
        int n = 0;
        for (int b = 0; b < 256; ++b) {
            bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
            toChar[b] = printable ? static_cast<char32_t>(b) : static_cast<char32_t>(256 + n++);
            toByte[toChar[b]] = static_cast<int16_t>(b);
        }
    }
};
const ByteTables& byteTables() {
    static const ByteTables t;
    return t;
}
} // namespace

const char32_t* bytesToChars() { return byteTables().toChar; }

std::string toByteLevel(std::string_view bytes) {
    static const auto table = [] {
        std::array<std::array<char, 3>, 256> t{}; // length, then up to two UTF-8 bytes
        for (int b = 0; b < 256; ++b) {
            std::string e = encode(byteTables().toChar[b]);
            t[b][0] = static_cast<char>(e.size());
            for (size_t k = 0; k < e.size(); ++k) t[b][k + 1] = e[k];
        }
        return t;
    }();
    std::string out;
    out.resize(bytes.size() * 2);
    char* w = out.data();
    for (unsigned char c : bytes) {
        const auto& e = table[c];
        // Both bytes are written without a branch, and the pointer then advances by the true
        // length. A surplus second byte is overwritten by the next character or cut off by the
        // final resize.
        w[0] = e[1];
        w[1] = e[2];
        w += e[0];
    }
    out.resize(static_cast<size_t>(w - out.data()));
    return out;
}

int charToByte(char32_t cp) { return cp < 512 ? byteTables().toByte[cp] : -1; }

} // namespace tokenizers::unicode
