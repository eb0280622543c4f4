#pragma once
// Internal: parses Jinja template source into a syntax tree.
#include "Tokenizers/Jinja/Ast.h"

#include <string_view>

namespace tokenizers::jinja {

/// Parses a template, rendering whitespace control as the hub does (trim_blocks,
/// lstrip_blocks, no trailing newline kept). Throws TemplateError.
std::shared_ptr<Template> parseTemplate(std::string_view source);

} // namespace tokenizers::jinja

namespace tokenizers::jinja {

/// The character a Unicode name stands for (any case), as "\N{...}" escapes look it up.
bool lookupCharacterName(std::string_view name, char32_t& cp);

} // namespace tokenizers::jinja
