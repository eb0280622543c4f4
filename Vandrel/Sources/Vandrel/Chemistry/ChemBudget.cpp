/*
 * Keeps a running work count per thread and stops a run as soon as a charge pushes it past the
 * limit.
 */
#include "Vandrel/Chemistry/ChemBudget.h"

#include "Vandrel/Chemistry/ChemError.h"

namespace vandrel {

thread_local ChemBudget ChemBudget::tCurrent;

void ChemBudget::charge(int64_t units) {
    tCurrent.work += units;
    if (tCurrent.work > maxWork) throw ChemError::msg("input too complex");
}

} // namespace vandrel
