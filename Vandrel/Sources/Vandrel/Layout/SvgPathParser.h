#pragma once

#include "Vandrel/Types/DisplayList.h"

#include <string_view>
#include <variant>
#include <vector>

namespace vandrel {

struct SvgToken {
    bool isCommand = false;
    char cmd = 0;
    double num = 0;
};

std::vector<SvgToken> tokenizeSvg(std::string_view text);
/// Parses the subset of SVG path data used by the outline data; never fails.
PathCommands parseSvgPathUncached(std::string_view text);
/// The same through a process-wide memo of 512 entries, emptied wholesale when full.
PathCommands parseSvgPath(std::string_view text);

} // namespace vandrel
