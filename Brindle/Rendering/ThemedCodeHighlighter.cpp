/*
 * Puts a per-instance cache in front of the syntax component. highlightCode looks up the raw
 * language word and code, and on a miss normalises the word, runs the component and stores the
 * result. Each instance has its own theme and cache, so the key need not name the theme.
 */
#include "Rendering/ThemedCodeHighlighter.h"

#include "Rendering/TextScan.h"

namespace brindle {

namespace {
std::unique_ptr<SyntaxHighlighter> withTheme(std::string_view theme) {
    auto component = SyntaxHighlighter::create();
    if (component) (void)component->setTheme(theme);
    return component;
}
} // namespace

ThemedCodeHighlighter& ThemedCodeHighlighter::light() {
    static ThemedCodeHighlighter instance(withTheme("xcode"), "xcode");
    return instance;
}

ThemedCodeHighlighter& ThemedCodeHighlighter::dark() {
    static ThemedCodeHighlighter instance(withTheme("atom-one-dark"), "atom-one-dark");
    return instance;
}

ThemedCodeHighlighter::ThemedCodeHighlighter(std::unique_ptr<SyntaxHighlighter> component, std::string_view theme)
    : component_(std::move(component)) {
    if (component_) (void)component_->setTheme(theme);
}

// The NUL keeps the parts apart: "a" with "bc" and "ab" with "c" get different keys. No language
// and an empty one share a key, which fits because normalized treats them alike.
std::string ThemedCodeHighlighter::cacheKey(std::string_view code, std::optional<std::string_view> language) {
    std::string key(language.value_or(std::string_view()));
    key += '\0';
    key += code;
    return key;
}

std::optional<std::string> ThemedCodeHighlighter::normalized(std::optional<std::string_view> language) {
    if (!language) return std::nullopt;
    // Lower-casing first lets "JS" match the short names below; unlisted words pass on in
    // lower-case.
    std::string lower = textscan::lowercased(*language);
    if (lower.empty()) return std::nullopt;
    if (lower == "js") return "javascript";
    if (lower == "ts") return "typescript";
    if (lower == "py") return "python";
    if (lower == "sh" || lower == "zsh" || lower == "shell") return "bash";
    if (lower == "yml") return "yaml";
    return lower;
}

std::optional<StyledText> ThemedCodeHighlighter::highlightedAttributedString(
    std::string_view code, std::optional<std::string_view> language) const {
    if (!component_) return std::nullopt;
    const auto name = normalized(language);
    // The view points into name, which lives until the call returns.
    return component_->highlight(code, name ? std::optional<std::string_view>(*name) : std::nullopt);
}

StyledText ThemedCodeHighlighter::highlightCode(std::string_view code, std::optional<std::string_view> language) {
    const std::string key = cacheKey(code, language);
    // The cache hands out a copy, so moving from it leaves the stored entry intact.
    if (auto hit = cache.value(key)) return std::move(*hit);
    auto styled = highlightedAttributedString(code, language);
    // Failures are not cached; the same request is tried afresh next time.
    if (!styled) return StyledText::plain(std::string(code));
    cache.insert(*styled, key);
    return std::move(*styled);
}

} // namespace brindle
