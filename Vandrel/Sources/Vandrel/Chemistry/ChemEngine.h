#pragma once

#include "Vandrel/Chemistry/ChemData.h"
#include "Vandrel/Chemistry/ChemValue.h"

#include <string>
#include <string_view>

namespace vandrel::ChemEngine {

/// Longest argument text of one \ce or \pu call, in bytes.
inline constexpr size_t maxInputBytes = 8 * 1024;

/// Runs one machine over a text; returns its output list. Throws ChemError.
ChemValues goMachine(const ChemData& data, std::string_view input, std::string_view machine);

/// Line feeds become blanks; minus signs and dashes become "-"; the ellipsis becomes "...".
std::string normalizeInput(std::string_view input);

/// One \ce ("ce") or \pu ("pu") call: the argument text to TeX. Throws ChemError.
std::string chemParseStr(std::string_view text, std::string_view mode);

} // namespace vandrel::ChemEngine
