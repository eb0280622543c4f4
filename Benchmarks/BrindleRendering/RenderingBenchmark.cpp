// A streamed reply is segmented and rewritten at every flush, so both must run far faster than
// text arrives. Reported as bytes per second of reply text.

#include "Rendering/MathPreprocessor.h"
#include "Rendering/MessageSegmenter.h"
#include "Rendering/SyntaxHighlighter.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// A reply of the usual mix: prose with math, short and long code, an HTML artifact.
std::string reply(std::size_t targetBytes) {
    const std::string prose =
        "The energy is $E = mc^2$, and for $x$ near zero $\\sin x \\approx x$. It costs $5 or $10.\n\n"
        "$$\\int_0^1 x^2 \\, dx = \\frac{1}{3}$$\n\n- a list item with `inline $code$`\n- another item\n\n";
    std::string shortCode = "```python\ndef f(x):\n    return x * 2\n```\n\n";
    std::string longCode = "```cpp\n";
    for (int i = 0; i < 40; ++i) longCode += "int value" + std::to_string(i) + " = compute(" + std::to_string(i) + ");\n";
    longCode += "```\n\n";
    const std::string html = "```html\n<!-- Card -->\n<div class=\"card\"><p>Hello</p></div>\n```\n\n";
    std::string out;
    while (out.size() < targetBytes) out += prose + shortCode + prose + longCode + html;
    return out;
}

void BM_Segment(benchmark::State& state) {
    const std::string text = reply(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(brindle::MessageSegmenter::segment(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Segment)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);

void BM_MathPreprocess(benchmark::State& state) {
    const std::string text = reply(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(brindle::MathPreprocessor::preprocess(text));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_MathPreprocess)->Arg(4 << 10)->Arg(64 << 10);

void BM_Highlight(benchmark::State& state) {
    std::string code;
    for (int i = 0; i < 500; ++i) code += "for (int i = 0; i < n; ++i) { total += values[i] * 2.5; } // sum\n";
    for (auto _ : state) benchmark::DoNotOptimize(brindle::SyntaxHighlighter::tokenize(code, "cpp"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * code.size()));
}
BENCHMARK(BM_Highlight);

} // namespace

BENCHMARK_MAIN();
