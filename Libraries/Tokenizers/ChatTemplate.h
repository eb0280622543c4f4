#pragma once
#include "Tokenizers/Value.h"

#include <memory>
#include <string>
#include <string_view>

namespace tokenizers {

namespace jinja { struct Template; }

/// Limits that keep a downloaded template from running away.
struct TemplateLimits {
    size_t maxOutputBytes = 16u << 20;     ///< rendered text
    uint64_t maxLoopIterations = 1u << 22; ///< all loop iterations of one render together
    int maxCallDepth = 64;                 ///< nested macro calls and nested expressions
    /// Everything the template's operations make in one render together: the bytes of their
    /// texts, and the entries of their lists and maps at the size of a value each. No text may
    /// be longer than maxOutputBytes, no list longer than maxLoopIterations. (A template that
    /// uppercased sixty-four copies of the longest text took half a minute under 1 GiB; real
    /// templates make a few times the chat they render.)
    uint64_t maxComputedBytes = 256ull << 20;
};

/// A parsed Jinja chat template, rendered the way the hub renders them (blocks trimmed,
/// leading block whitespace stripped, loop controls on, `raise_exception` and
/// `strftime_now` available). The interpreter is sandboxed: it has no file, environment or
/// network access, and bounds loops, recursion and output.
class ChatTemplate {
public:
    /// Parses `source`; throws TemplateError with the line of a syntax error.
    explicit ChatTemplate(std::string_view source, TemplateLimits limits = {});
    ~ChatTemplate();
    ChatTemplate(ChatTemplate&&) noexcept;
    ChatTemplate& operator=(ChatTemplate&&) noexcept;

    /// Renders with `context` (a map of template variables); throws TemplateError.
    std::string render(const Value& context) const;

    const std::string& source() const { return text; }

private:
    std::string text;
    TemplateLimits limits;
    std::shared_ptr<const jinja::Template> parsed;
};

} // namespace tokenizers
