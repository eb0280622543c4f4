/*
 * Feeds the parser inputs that strain nesting depth, macro expansion, input length or stack space,
 * and checks that each one ends in a parse or in the expected error text. Small helpers build the
 * inputs from repeated pieces. parseError reduces a parse to its message, with an empty string for
 * success, so one table can hold both outcomes. The last tests run the parser on a thread with a
 * small stack and on four threads at once.
 */
#include "TreeDump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

using namespace vandrel;
using vandrel::testing::parseError;

namespace {

// n must not be negative, as the cast to size_t would turn it into a huge reservation. Zero gives
// an empty string.
std::string repeat(const std::string& s, int n) {
    std::string out;
    out.reserve(s.size() * static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

/// Joins texts (appending avoids a false -Wrestrict report of GCC 12 on "literal" + string).
template <class... T> std::string cat(const T&... parts) {
    // The fold appends the parts from left to right; literals and std::string mix freely because
    // append takes both.
    std::string out;
    (out.append(parts), ...);
    return out;
}

// With "{", "x", "}" and n = 2 the result is "{{x}}". Both sides use the same n, so the input is
// balanced whenever open and close match.
std::string nested(const std::string& open, const std::string& middle, const std::string& close, int n) {
    return cat(repeat(open, n), middle, repeat(close, n));
}

/// "\\verb" followed by a different CJK character each time: every span is unclosed.
std::string distinctVerbs(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
        // Each code point must fit the three-byte UTF-8 form written below: U+4E00 becomes E4 B8
        // 80. The largest n in use, 30000, ends at U+C32F, still below the surrogates at U+D800.
        const char32_t c = 0x4E00 + static_cast<char32_t>(i);
        out += "\\verb";
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

} // namespace

// Pins both sides of the limit, so a shift by one in either direction fails one of the two checks.
TEST(VandrelTorture, BraceDepthLimitIsExact) {
    EXPECT_EQ(parseError(nested("{", "x", "}", 511)), "");
    EXPECT_EQ(parseError(nested("{", "x", "}", 512)), "Recursion limit exceeded");
}

// The repeat counts choose the outcome: \frac nested 200 deep parses, while 2000 deep uses up the
// expansion budget. An exception other than ParseError fails the test too, since parseError lets
// it through.
TEST(VandrelTorture, HostileInputsEndInErrorsOrTrees) {
    const std::string tooMany = "Too many expansions: infinite loop or need to increase maxExpand setting";
    struct Case {
        std::string input;
        std::string message;  // "" means: parses
    } cases[] = {
        {cat(repeat("\\tag", 5000), "x"), "Recursion limit exceeded"},
        {cat(repeat("\\global", 5000), "\\def\\a{}"), "Recursion limit exceeded"},
        {cat(repeat("\\long", 5000), "\\def\\a{}"), "Recursion limit exceeded"},
        {cat(repeat("\\expandafter", 5000), "x"), "Recursion limit exceeded"},
        // Re-reading nested arguments is quadratic; the token budget stops it.
        {nested("\\frac{", "x", "}{y}", 2000), tooMany},
        {nested("\\frac{", "x", "}{y}", 200), ""},
        {nested("\\sqrt{", "x", "}", 2000), "Recursion limit exceeded"},
        {nested("\\left(", "x", "\\right)", 2000), "Recursion limit exceeded"},
        {nested("x^{", "y", "}", 2000), "Recursion limit exceeded"},
        {nested("\\begin{matrix}", "x", "\\end{matrix}", 1000), "Recursion limit exceeded"},
        {nested("\\text{", "x", "}", 2000), tooMany},
        {nested("{", "x", "}", 2000), "Recursion limit exceeded"},
        {cat("\\text{", repeat("-", 200000), "}"), ""},
        {distinctVerbs(30000), "\\verb ended by end of line instead of matching delimiter"},
        {cat("\\def\\a#1{", repeat("#1", 50000), "}\\a x"), ""},
        {nested("\\Braket{", "x", "}", 400), "Recursion limit exceeded"},
        // Token doubling by \edef stays within the per-parse budget.
        {cat("\\def\\a{xx}", repeat("\\edef\\a{\\a\\a}", 40), "\\a"), tooMany},
        {cat("\\def\\a#1{#1#1}", repeat("\\a{", 30), "x", repeat("}", 30)), tooMany},
        {"\\def\\a#1{\\a{#1#1}}\\a x", tooMany},
        {"\\def\\a{\\a\\a}\\a", tooMany},
        {cat(repeat("x^2+", 20000), "1"), ""},
        {repeat("\\alpha ", 20000), ""},
        {cat("\\begin{matrix}", repeat("a&", 2000), "b", repeat("\\\\a", 2000), "\\end{matrix}"), ""},
        // A letter carries as many accents as groups may nest; more is refused like deep nesting.
        {cat("e", repeat("\xCC\x81", 5000)), "Recursion limit exceeded"},
        {cat("\xC3\xA9", repeat("\xCC\x81", 600)), "Recursion limit exceeded"},
        {cat("e", repeat("\xCC\xA7\xCC\x81", 3000)), "Recursion limit exceeded"},
        {cat("\xD0\xB9", repeat("\xCC\x81", 600)), ""},
        {cat("e", repeat("\xCC\x81", 300)), ""},
        {cat("e", repeat("\xCC\x81", 20)), ""},
        {cat("x", repeat("\xC2\xB2", 100000)), ""},
        {cat("\\kern{", repeat("1", 200000), "}"), cat("Invalid size: '", repeat("1", 30), "*")},
        {cat("\\kern", repeat("1", 200000), "em"), "Invalid size: '*"},
        {cat("\\text{", repeat("'", 100000), "}"), ""},
        {repeat("{", 100000), "Recursion limit exceeded"},
        {repeat("}", 1000), "Expected 'EOF', got '}'"},
        {cat(repeat("\\left(", 3), "x"), "Expected '\\right', got 'EOF'"},
        {"\x01", "Expected 'EOF', got '\x01'"},
        {"x\\", "Undefined control sequence: \\"},
    };
    for (const auto& c : cases) {
        const auto start = std::chrono::steady_clock::now();
        const std::string got = parseError(c.input);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // The star is a wildcard for the rest of the message and is cut off before comparing:
        // "Invalid size: '*" checks just the first 15 characters. An expected message that really
        // ends in a star can't be compared exactly.
        if (!c.message.empty() && c.message.back() == '*') {
            // A message that quotes hostile input: compare its beginning.
            EXPECT_EQ(got.substr(0, c.message.size() - 1), c.message.substr(0, c.message.size() - 1))
                << c.input.substr(0, 60);
        } else {
            // An empty expected message demands a successful parse. The cut bounds what a failure
            // prints, so an expected text longer than 200 characters could not match.
            EXPECT_EQ(got.substr(0, 200), c.message) << c.input.substr(0, 60);
        }
        // Slowness is reported but fails nothing, because wall time depends on the machine and its
        // load.
        if (ms.count() > 500) std::printf("slow case (%lld ms): %s\n", static_cast<long long>(ms.count()), c.input.substr(0, 40).c_str());
    }
}

// The string is built with an explicit length because it contains zero bytes, at which
// construction from a plain C string would stop.
TEST(VandrelTorture, FuzzerFindings) {
    // Macros whose substituted bodies grow much faster than their definitions.
    const std::string growing("\x5c""def\x5c""a#11#2{f\x5c""a#1#2#2\x5c""c\xcb""2def\x5c""acc#11#2{f\x5c""a#1}\x5c""a #2\x5c""def\x5c""a#11#2{f\x5c""a#1#2#2\x5c""c\xcb""2def\x5c""acc#11#2{f\x5c""a#1}\x5c""a #2#1a\xe3""xy#\x00""\x00""1}\x5c""a #2#1a\xe3""x#1a\xe3""xy#\x00""\x00""1}\x5c""a #2#1a\xe3""xy", 141);
    EXPECT_EQ(parseError(growing), "Too many expansions: infinite loop or need to increase maxExpand setting");
}

TEST(VandrelTorture, SmallThreadStacksFailCleanly) {
    // A thread with a small stack: the stack floor stops deep nesting before it overflows.
    std::string result;
    // Plain pthreads are used because std::thread offers no way to set the stack size.
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    // The same 511 groups parse in the depth limit test, so the error expected here comes from the
    // smaller stack and not from the group count.
    pthread_attr_setstacksize(&attr, 256 * 1024);
    // The thread writes through this pointer, so arg and result must both outlive it; the join
    // below sees to that.
    struct Arg {
        std::string* out;
    } arg{&result};
    pthread_t thread;
    ASSERT_EQ(pthread_create(
                  &thread, &attr,
                  [](void* p) -> void* {
                      auto* a = static_cast<Arg*>(p);
                      *a->out = parseError(nested("{", "x", "}", 511));
                      return nullptr;
                  },
                  &arg),
              0);
    // The join also orders the thread's write to result before the read that follows.
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_EQ(result, "Recursion limit exceeded");
}

TEST(VandrelTorture, ParsesRunConcurrently) {
    std::vector<std::thread> threads;
    // Sized before the threads start: the vector never reallocates under them, and each writes
    // just its own element, so no lock is needed.
    std::vector<std::string> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&results, i] {
            // Each round overwrites the slot, so the last of the 200 dumps is what gets compared.
            for (int k = 0; k < 200; ++k)
                results[i] = vandrel::testing::parseDump("\\def\\a{x}\\frac{\\a}{\\sqrt{y}}+\\begin{pmatrix}1\\end{pmatrix}");
        });
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, results[0]);
}
