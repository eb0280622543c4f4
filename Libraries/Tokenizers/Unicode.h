#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Small Unicode helpers shared by the normalizers, pre-tokenizers and models.
namespace tokenizers::unicode {

/// Decodes one scalar at `pos` (advancing it). Invalid bytes decode as U+FFFD, one byte each.
char32_t decodeOne(std::string_view s, size_t& pos);
/// Appends the UTF-8 form of `cp`.
void append(std::string& out, char32_t cp);
std::string encode(char32_t cp);
/// Decodes a whole string into scalars and the byte offset of each (plus the end offset).
void decode(std::string_view s, std::vector<char32_t>& cps, std::vector<uint32_t>& offsets);
/// Replaces invalid UTF-8 with U+FFFD (one per maximal invalid subpart), as lossy decoders do.
std::string fromUtf8Lossy(std::string_view bytes);
/// Whether `s` is well-formed UTF-8.
bool isValidUtf8(std::string_view s);

/// General category bits (one bit per two-letter category).
enum Category : uint32_t {
    Lu = 1u << 0, Ll = 1u << 1, Lt = 1u << 2, Lm = 1u << 3, Lo = 1u << 4,
    Mn = 1u << 5, Mc = 1u << 6, Me = 1u << 7,
    Nd = 1u << 8, Nl = 1u << 9, No = 1u << 10,
    Pc = 1u << 11, Pd = 1u << 12, Ps = 1u << 13, Pe = 1u << 14, Pi = 1u << 15, Pf = 1u << 16, Po = 1u << 17,
    Sm = 1u << 18, Sc = 1u << 19, Sk = 1u << 20, So = 1u << 21,
    Zs = 1u << 22, Zl = 1u << 23, Zp = 1u << 24,
    Cc = 1u << 25, Cf = 1u << 26, Cs = 1u << 27, Co = 1u << 28, Cn = 1u << 29,
    L = Lu | Ll | Lt | Lm | Lo, M = Mn | Mc | Me, N = Nd | Nl | No,
    P = Pc | Pd | Ps | Pe | Pi | Pf | Po, S = Sm | Sc | Sk | So, Z = Zs | Zl | Zp,
    C = Cc | Cf | Cs | Co | Cn,
};
/// The category bit of a scalar.
uint32_t category(char32_t cp);
/// White space as regular expressions see it (\s): Unicode White_Space.
bool isWhitespace(char32_t cp);
/// Letters, marks, numbers and connector punctuation (\w).
bool isWordChar(char32_t cp);

/// Character classes as the hub's tokenizers library applies them to tokenizer.json files,
/// measured from it (its tables are of other Unicode versions than ours).
enum class HubClass {
    word,            ///< "\w" of tokenizer.json regular expressions
    whitespaceWord,  ///< word characters of the Whitespace pre-tokenizer
    bertPunctuation, ///< isolated by the Bert and Punctuation pre-tokenizers
    bertControl,     ///< removed by the Bert normalizer's clean_text
    bertAccent,      ///< removed by the Bert normalizer's strip_accents (after decomposition)
    combiningMark,   ///< removed by the StripAccents normalizer
};
bool inHubClass(char32_t cp, HubClass c);
/// The category bit of a scalar as "\p{..}" and "\d" of tokenizer.json regular expressions see
/// it (the hub library's regular expressions know newer scripts than utf8proc).
uint32_t regexCategory(char32_t cp);
char32_t toLower(char32_t cp);
char32_t toUpper(char32_t cp);

enum class NormalForm { nfc, nfd, nfkc, nfkd };
std::string normalize(std::string_view s, NormalForm form);
std::string lowercase(std::string_view s);
std::string uppercase(std::string_view s);

/// The GPT-2 byte-to-character table: each byte maps to a printable scalar.
const char32_t* bytesToChars();
/// Maps every byte of `bytes` to its byte-level character.
std::string toByteLevel(std::string_view bytes);
/// Inverse of `bytesToChars`, or -1 for scalars that stand for no byte.
int charToByte(char32_t cp);

} // namespace tokenizers::unicode
