#pragma once

#include <cstdint>

namespace vandrel {

/// The work of the \ce or \pu call running on this thread: nesting of machine runs and units of
/// scanning (pattern tries and scalars passed while looking for a group's end). Untrusted text
/// can otherwise make the delimited-group scans quadratic.
struct ChemBudget {
    static constexpr int maxDepth = 48;
    static constexpr int64_t maxWork = 4'000'000;

    int depth = 0;
    int64_t work = 0;

    static ChemBudget& current() { return tCurrent; }
    /// Counts work without checking the limit (the scanners' inner loops).
    static void note(int64_t units) { tCurrent.work += units; }
    /// Adds work; throws ChemError "input too complex" past the limit.
    static void charge(int64_t units);

private:
    static thread_local ChemBudget tCurrent;
};

} // namespace vandrel
