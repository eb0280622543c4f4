#pragma once

#include "Vandrel/Chemistry/ChemValue.h"

#include <string>

namespace vandrel::ChemTexify {

/// The most TeX one \ce or \pu call may produce; more fails with a ChemError.
inline constexpr size_t maxOutputBytes = 256 * 1024;

/// Turns machine output into TeX; the top-level list (isInner false) is braced unless it holds
/// a first-level escape. Throws ChemError.
std::string go(const ChemValues& items, bool isInner);

} // namespace vandrel::ChemTexify
