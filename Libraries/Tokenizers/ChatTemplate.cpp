#include "Tokenizers/ChatTemplate.h"
#include "Tokenizers/TokenizerError.h"
namespace tokenizers {
namespace jinja { struct Template {}; }
ChatTemplate::ChatTemplate(std::string_view source, TemplateLimits l) : text(source), limits(l) {}
ChatTemplate::~ChatTemplate() = default;
ChatTemplate::ChatTemplate(ChatTemplate&&) noexcept = default;
ChatTemplate& ChatTemplate::operator=(ChatTemplate&&) noexcept = default;
std::string ChatTemplate::render(const Value&) const { throw TemplateError("not yet"); }
}
