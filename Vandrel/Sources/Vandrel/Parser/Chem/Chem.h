#pragma once

#include "Vandrel/Parser/MacroExpander.h"

#include <string>
#include <string_view>

namespace vandrel::Chem {

/// The texts of argument tokens (stack order) in reading order, with single spaces restored
/// where the lexer dropped white space.
std::string argTokensToString(const TokenList& tokens);

/// Turns the source of \ce ("ce") or \pu ("pu") into TeX; fails with a ParseError whose
/// message starts with "\ce: " or "\pu: " and carries no location.
std::string parse(std::string_view source, std::string_view stateMachine);

} // namespace vandrel::Chem
