#pragma once

#include <string_view>

namespace pellucor::log {

// Writes one line to standard error under an area label.
void error(std::string_view label, std::string_view message);
void warning(std::string_view label, std::string_view message);

} // namespace pellucor::log
