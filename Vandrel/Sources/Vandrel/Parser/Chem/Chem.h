#pragma once

#include "Vandrel/Parser/MacroExpander.h"

#include <string>
#include <string_view>

namespace vandrel::Chem {

/// The texts of argument tokens (stack order) in reading order, with single spaces restored
/// where the lexer dropped white space.
std::string argTokensToString(const TokenList& tokens);

/// A converter from chemistry or unit notation to TeX, installed by the chemistry module.
using Converter = std::string (*)(std::string_view source, std::string_view stateMachine);

/// Installs the converter (once, at start-up, before formulas are parsed).
void setConverter(Converter converter);

/// Turns the source of \ce ("ce") or \pu ("pu") into TeX; fails with a ParseError.
std::string parse(std::string_view source, std::string_view stateMachine);

} // namespace vandrel::Chem
