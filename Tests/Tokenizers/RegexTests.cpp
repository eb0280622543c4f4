// The split-pattern engine: the hand-written scanners for the well-known patterns agree with
// the general engine on random text, and the general engine reads the syntax real files use.
#include "Tokenizers/Regex.h"
#include "Tokenizers/TokenizerError.h"

#include <gtest/gtest.h>

using namespace tokenizers;

namespace {

const char* knownPatterns[] = {
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)",
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)",
};

TEST(Regex, ScannersAgreeWithTheGeneralEngine) {
    const char* alphabet[] = {"a", "Z", "s", "t", "S", "T", "e", "R", "l", "L", "d", "m", "v", "'", " ", " ", "  ", "\n", "\r\n",
                              "\t", "1", "2", "9", "!", ".", "(", "_", "-", "\xC3\xA9", "\xD9\xA3", "\xE4\xB8\xAD", "\xCC\x81",
                              "\xF0\x9F\x99\x82", "\xC2\xA0", "\xE2\x80\x83"};
    uint64_t state = 42;
    auto next = [&] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>(state >> 33);
    };
    for (const char* pattern : knownPatterns) {
        Regex fast(pattern);
        Regex general(std::string("(?:") + pattern + ")"); // same language, no scanner
        for (int round = 0; round < 400; ++round) {
            std::string text;
            size_t len = next() % 24;
            for (size_t i = 0; i < len; ++i) text += alphabet[next() % std::size(alphabet)];
            ASSERT_EQ(fast.findAll(text), general.findAll(text)) << "pattern " << pattern << " on \"" << text << "\"";
        }
    }
}

TEST(Regex, GeneralSyntax) {
    struct Case {
        const char* pattern;
        std::string text;
        std::vector<std::pair<size_t, size_t>> matches;
    } cases[] = {
        {R"(\p{Lu}[\p{Ll}]+)", "Hello World ok", {{0, 5}, {6, 11}}},
        {R"(\d{2,3}?)", "12345", {{0, 2}, {2, 4}}},
        {R"([^\s\p{P}]+)", "a,b c!", {{0, 1}, {2, 3}, {4, 5}}},
        {R"((?=a)ab|b)", "abb", {{0, 2}, {2, 3}}},
        {R"(x(?!y))", "xyxz", {{2, 3}}},
        {R"([\u4e00-\u9fa5]+)", "ab\xE4\xB8\xAD\xE6\x96\x87z", {{2, 8}}},
        {R"((?i)hello)", "HeLLo", {{0, 5}}},
        {R"(^a|b$)", "aab", {{0, 1}, {2, 3}}},
        {R"(\x41\x{42}\u0043)", "zABC", {{1, 4}}},
        {R"([\P{L}])", "a1b", {{1, 2}}},
        {R"((a|)*b)", "aab b", {{0, 3}, {4, 5}}}, // a loop whose body can match nothing still ends
        {R"((\s*,)*x)", " , ,x", {{0, 5}}},
    };
    for (auto& c : cases) EXPECT_EQ(Regex(c.pattern).findAll(c.text), c.matches) << c.pattern;
    for (const char* bad : {"(ab", "a)", "[abc", "\\p{Nope}", "a{3,1}", "*a", "(?<=a)b", "\\q"})
        EXPECT_THROW(Regex{bad}, TokenizerFileError) << bad;
    // Catastrophic backtracking stops at the step budget instead of hanging.
    Regex evil("(a*)*b");
    EXPECT_TRUE(evil.findAll(std::string(40, 'a')).empty());
    // Stacked repeats that copy their bodies (each "+" doubles the program) or multiply empty
    // bodies are refused while compiling, not expanded until memory or time runs out.
    for (const std::string& huge : {"a*^*" + std::string(50, '+') + "?", std::string("(?:){1000}{1000}{1000}{1000}"),
                                    std::string("(?:ab){1000}{1000}")})
        EXPECT_THROW(Regex{huge}, TokenizerFileError) << huge;
}

} // namespace
