#pragma once
// Internal: renders a parsed template.
#include "Tokenizers/ChatTemplate.h"
#include "Tokenizers/Jinja/Ast.h"

#include <functional>
#include <map>

namespace tokenizers::jinja {

class Interpreter;

/// Something a template can call: a macro, a built-in function or a bound method.
struct Callable {
    virtual ~Callable() = default;
    virtual Value call(Interpreter& in, std::vector<Value>& args, std::vector<std::pair<std::string, Value>>& kwargs) const = 0;
};

std::string render(const Template& tpl, const Value& context, const TemplateLimits& limits);

/// Python's str() of a value, as template output shows it.
std::string toText(const Value& v);

/// Spends `n` element visits of the rendering under way on comparing or hashing nested values
/// (its loop budget): a list holding the same list twice, forty levels deep, takes a trillion to
/// compare. Throws TemplateError once the budget is spent; outside a rendering it does nothing.
void chargeVisits(size_t n);
/// Throws TemplateError when a text of `size` bytes exceeds the output limit of the rendering
/// under way.
void checkTextSize(size_t size);

} // namespace tokenizers::jinja
