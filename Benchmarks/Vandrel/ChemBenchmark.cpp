// Conversion speed of the chemistry and unit notation (\ce, \pu argument to TeX), and of whole
// formulas that use it through the parser.

#include "Vandrel/Parser/Chem/Chem.h"
#include "Vandrel/Parser/Parser.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

// Times the notation converter alone and then inside a full parse. Two benchmarks pass fixed lists
// to Chem::parse, one in "ce" mode and one in "pu" mode, going through a whole list per iteration;
// the third gives parseLaTeX one formula that contains both commands.
const std::vector<std::string> kFormulas = {
    "H2O",
    "CO2 + C -> 2 CO",
    "KCr(SO4)2*12H2O",
    "^{227}_{90}Th+ <=>[\\Delta][T] SO4^2- + Hg^{2+}(aq)",
    "x Na(NH4)HPO4 ->[\\Delta] (NaPO3)_x + x NH3 ^ + x H2O",
    "H+ + OH- <=> H2O",
    "A-B=C#D",
};

const std::vector<std::string> kQuantities = {
    "123 kJ/mol", "1.5e-3 m", "12345.6789(12) kJ//mol", "25 ^oC", "6.022*10^23 mol^-1", "kg*m/s^2",
};

void BM_ChemToTeX(benchmark::State& state) {
    size_t bytes = 0;
    for (auto _ : state) {
        for (const auto& f : kFormulas) {
            auto tex = vandrel::Chem::parse(f, "ce");
            benchmark::DoNotOptimize(tex);
            bytes += f.size();
        }
    }
    // bytes has already grown with every iteration, so it isn't multiplied by the iteration count
    // as the items below are.
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
    // An iteration converts all seven formulas, so 100 iterations count as 700 items.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFormulas.size()));
}
BENCHMARK(BM_ChemToTeX);

void BM_UnitsToTeX(benchmark::State& state) {
    for (auto _ : state)
        for (const auto& q : kQuantities) {
            auto tex = vandrel::Chem::parse(q, "pu");
            benchmark::DoNotOptimize(tex);
        }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kQuantities.size()));
}
BENCHMARK(BM_UnitsToTeX);

// One formula per iteration, so the reported time is directly the cost of this formula.
void BM_ParseFormulaWithCe(benchmark::State& state) {
    const std::string f = "\\ce{^{227}_{90}Th+ <=>[\\Delta][T] SO4^2- + Hg^{2+}(aq)} \\quad \\pu{123 kJ/mol}";
    for (auto _ : state) {
        auto nodes = vandrel::parseLaTeX(f);
        benchmark::DoNotOptimize(nodes);
    }
}
BENCHMARK(BM_ParseFormulaWithCe);

} // namespace

BENCHMARK_MAIN();
