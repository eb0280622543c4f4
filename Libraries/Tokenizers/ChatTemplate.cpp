/*
 * Parses a chat template once, on construction, and renders every call from that kept parse result
 * under the limits stored with it.
 */
#include "Tokenizers/ChatTemplate.h"

#include "Tokenizers/Jinja/Interpreter.h"
#include "Tokenizers/Jinja/Parser.h"
#include "Tokenizers/TokenizerError.h"

namespace tokenizers {

// Parsing happens here, so a syntax error surfaces before any render.
ChatTemplate::ChatTemplate(std::string_view source, TemplateLimits l)
    : text(source), limits(l), parsed(jinja::parseTemplate(source)) {}
ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;

std::string ChatTemplate::render(const Value& context) const { return jinja::render(*parsed, context, limits); }

} // namespace tokenizers
