// Parse throughput of the TeX math parser over formulas of the kind chat models write: short inline
// formulas, display equations with fractions, sums and matrices, and long aligned derivations.

#include "Vandrel/Parser/Parser.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Measures parseLaTeX on four workloads: short formulas, display formulas, one long aligned
// derivation and a mix of them all. Each workload is a list of strings built once on first use,
// and runCorpus parses the whole list in every iteration. Because all four go through that
// function, their formulas/s and bytes/s are computed alike; bytes/s is the fairer figure between
// workloads, as formula lengths differ widely.
const std::vector<std::string>& oneLineFormulas() {
    static const std::vector<std::string> f = {
        "x^2 + y^2 = z^2",
        "E = mc^2",
        "\\alpha + \\beta = \\gamma",
        "x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}",
        "\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}",
        "\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}",
        "f(x) = \\sin(x) + \\cos(x)",
        "\\lim_{x \\to 0} \\frac{\\sin x}{x} = 1",
        "a_n = a_1 + (n-1)d",
        "\\mathbb{R}^n",
        "\\nabla \\cdot \\mathbf{E} = \\frac{\\rho}{\\varepsilon_0}",
        "P(A \\mid B) = \\frac{P(B \\mid A) P(A)}{P(B)}",
        "\\left( \\frac{a}{b} \\right)^2",
        "\\binom{n}{k} = \\frac{n!}{k!(n-k)!}",
        "O(n \\log n)",
        "\\vec{v} = (v_1, v_2, v_3)",
        "x \\in [0, 1]",
        "\\forall \\epsilon > 0, \\exists \\delta > 0",
        "\\hat{\\theta} = \\arg\\max_\\theta L(\\theta)",
        "\\|x\\|_2 = \\sqrt{\\sum_i x_i^2}",
        "e^{i\\pi} + 1 = 0",
        "\\frac{d}{dx} x^n = n x^{n-1}",
        "\\text{Area} = \\pi r^2",
        "\\sigma^2 = \\frac{1}{N}\\sum_{i=1}^N (x_i - \\mu)^2",
        "a \\equiv b \\pmod{n}",
        "\\lfloor x \\rfloor + \\lceil y \\rceil",
        "\\mathcal{O}(1)",
        "\\partial_t u = \\Delta u",
        "\\det(A - \\lambda I) = 0",
        "y' = ky",
    };
    return f;
}

const std::vector<std::string>& displayFormulas() {
    static const std::vector<std::string> f = {
        "\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix}^{-1} = \\frac{1}{ad-bc}\\begin{pmatrix} d & -b \\\\ -c & a "
        "\\end{pmatrix}",
        "f(x) = \\begin{cases} x^2 & \\text{if } x \\ge 0 \\\\ -x & \\text{otherwise} \\end{cases}",
        "\\int_a^b f(x)\\,dx = F(b) - F(a)",
        "\\mathbf{A} = \\begin{bmatrix} 1 & 2 & 3 \\\\ 4 & 5 & 6 \\\\ 7 & 8 & 9 \\end{bmatrix}",
        "\\prod_{p \\text{ prime}} \\frac{1}{1 - p^{-s}} = \\sum_{n=1}^{\\infty} \\frac{1}{n^s}",
        "\\oint_C \\mathbf{F} \\cdot d\\mathbf{r} = \\iint_S (\\nabla \\times \\mathbf{F}) \\cdot d\\mathbf{S}",
        "\\underbrace{1 + 1 + \\cdots + 1}_{n \\text{ times}} = n",
        "\\left\\{ x \\in \\mathbb{Z} \\;\\middle|\\; x^2 < 10 \\right\\}",
    };
    return f;
}

// Builds rows numbered lines plus one closing line, so 40 gives 41. The index goes into both the
// function name and the sum's upper limit, so no two numbered rows are the same. With rows = 0
// only the closing line remains.
std::string largeAligned(int rows) {
    std::string s = "\\begin{aligned}\n";
    for (int i = 0; i < rows; ++i) {
        s += "f_{" + std::to_string(i) + "}(x) &= \\sum_{k=0}^{" + std::to_string(i) +
             "} \\binom{n}{k} x^k (1-x)^{n-k} + \\frac{\\partial^2 u}{\\partial x^2} \\\\\n";
    }
    // The last row has no trailing row break, since the environment ends right after it.
    s += "&= \\int_0^1 \\left( \\frac{\\alpha}{\\beta} \\right) dx\n\\end{aligned}";
    return s;
}

/// A few hundred formulas: the one-liners several times over, the display formulas and a handful
/// of aligned derivations from 5 to 40 rows.
const std::vector<std::string>& mixedCorpus() {
    // Adds up to 8 * 30 + 4 * 8 + 4 = 276 formulas. Changing a list or a repeat count shifts the
    // mix, and the results then can't be compared with earlier ones.
    static const std::vector<std::string> corpus = [] {
        std::vector<std::string> c;
        for (int r = 0; r < 8; ++r)
            for (const auto& f : oneLineFormulas()) c.push_back(f);
        for (int r = 0; r < 4; ++r)
            for (const auto& f : displayFormulas()) c.push_back(f);
        // Only four entries, but long ones: the repeats above keep short formulas the large
        // majority by count.
        for (int rows : {5, 10, 20, 40}) c.push_back(largeAligned(rows));
        return c;
    }();
    return corpus;
}

// Parses the full list per iteration, so the reported time is for the whole corpus, not for one
// formula. Strings are ready beforehand; the parsed nodes are freed inside the loop and that cost
// is included.
void runCorpus(benchmark::State& state, const std::vector<std::string>& formulas) {
    size_t bytes = 0;
    // Sums one pass only, which is why the total is multiplied by the iteration count at the end.
    for (const auto& f : formulas) bytes += f.size();
    for (auto _ : state) {
        for (const auto& f : formulas) {
            auto nodes = vandrel::parseLaTeX(f);
            benchmark::DoNotOptimize(nodes);
        }
    }
    // This flag multiplies the value by the iterations before dividing by time: 276 formulas over
    // 100 iterations in 2 seconds give 13,800 per second.
    state.counters["formulas/s"] =
        benchmark::Counter(static_cast<double>(formulas.size()), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

void BM_OneLineFormulas(benchmark::State& state) { runCorpus(state, oneLineFormulas()); }
void BM_DisplayFormulas(benchmark::State& state) { runCorpus(state, displayFormulas()); }
void BM_LargeAligned(benchmark::State& state) {
    // Static because the library may call this function several times while it looks for a
    // suitable iteration count; the text is then built only once.
    static const std::vector<std::string> f{largeAligned(40)};
    runCorpus(state, f);
}
void BM_MixedCorpus(benchmark::State& state) { runCorpus(state, mixedCorpus()); }

BENCHMARK(BM_OneLineFormulas);
BENCHMARK(BM_DisplayFormulas);
BENCHMARK(BM_LargeAligned);
BENCHMARK(BM_MixedCorpus);

} // namespace

BENCHMARK_MAIN();
