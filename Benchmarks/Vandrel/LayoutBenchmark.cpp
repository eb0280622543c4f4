// Formulas per second through the math engine: layout to a display list (parse included), and
// the same followed by rasterising and PNG encoding at chat size (20 pt per em, 2x scale).

#include "Vandrel/VandrelFacade.h"
#include "VandrelRender/ImageRenderer.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Times the math engine in two depths over the same ten formulas: layout only, and layout through
// to an encoded PNG. Both benchmarks handle one formula per iteration and cycle through the shared
// list, so their times are averages over the mix and the gap between them is roughly the cost of
// drawing and encoding.
const std::vector<std::string>& formulas() {
    static const std::vector<std::string> f = {
        "x^2 + y^2 = z^2",
        "x = \\frac{-b \\pm \\sqrt{b^2 - 4ac}}{2a}",
        "\\sum_{i=1}^{n} i = \\frac{n(n+1)}{2}",
        "\\int_0^\\infty e^{-x^2}\\,dx = \\frac{\\sqrt{\\pi}}{2}",
        "\\lim_{x \\to 0} \\frac{\\sin x}{x} = 1",
        "\\nabla \\cdot \\mathbf{E} = \\frac{\\rho}{\\varepsilon_0}",
        "\\left( \\frac{a}{b} \\right)^2 + \\binom{n}{k}",
        "\\begin{pmatrix} a & b \\\\ c & d \\end{pmatrix} \\begin{pmatrix} x \\\\ y \\end{pmatrix}",
        "\\hat{\\theta} = \\arg\\max_\\theta L(\\theta)",
        "\\|x\\|_2 = \\sqrt{\\sum_i x_i^2}",
    };
    return f;
}

void BM_DisplayList(benchmark::State& state) {
    const auto& f = formulas();
    size_t i = 0;
    for (auto _ : state) {
        // The index wraps around the list: with ten formulas, i = 13 picks number 3.
        auto list = vandrel::VandrelEngine::displayList(f[i++ % f.size()]);
        benchmark::DoNotOptimize(list.items.data());
    }
    // kIsRate divides by the elapsed time, and as an iteration is one formula, the iteration count
    // is the formula count.
    state.counters["formulas/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DisplayList);

void BM_DisplayListToPng(benchmark::State& state) {
    const auto& f = formulas();
    // 20 points per em with a margin of 6; the 2 passed to png below is the pixel scale.
    vandrel::RenderOptions options{20, 6, std::nullopt};
    size_t i = 0;
    for (auto _ : state) {
        auto png = vandrel::ImageRenderer::png(f[i++ % f.size()], vandrel::MathStyle::display, options, 2);
        benchmark::DoNotOptimize(png);
    }
    state.counters["formulas/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DisplayListToPng);

} // namespace

BENCHMARK_MAIN();
