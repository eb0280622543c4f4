#pragma once

// A compact text form of parse trees, so that table tests can state the expected tree in one line.

#include "Vandrel/Parser/Parser.h"

#include <string>

namespace vandrel::testing {

std::string dump(const ParseNode& node);
std::string dump(const NodeList& list);
std::string dumpMeasurement(const Measurement& m);
/// Parses and dumps; a failure gives "error: " followed by the message.
std::string parseDump(std::string_view tex);
/// The message of the parse failure, or "" when the formula parses.
std::string parseError(std::string_view tex);

} // namespace vandrel::testing
