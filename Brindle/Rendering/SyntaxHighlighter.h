#pragma once

// Our code-highlighting component: a small lexer per language family and named colour themes.
// It reports failure for a language it does not know; without a language it guesses one.

#include "Rendering/StyledText.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

struct SyntaxGrammar;

class SyntaxHighlighter {
public:
    static std::unique_ptr<SyntaxHighlighter> create();

    /// Selects a theme by name ("xcode", "atom-one-dark"); false for an unknown name.
    bool setTheme(std::string_view name);

    /// Colours the code as the named language (lower-case), or as the guessed language when none
    /// is given. Nothing for an unknown language.
    std::optional<StyledText> highlight(std::string_view code, std::optional<std::string_view> language) const;

    /// The token classes of the code, without colours (nothing for an unknown language).
    static std::optional<std::vector<StyledRun>> tokenize(std::string_view code, std::string_view language);
    /// The language guessed for the code ("plaintext" when nothing fits).
    static std::string guessLanguage(std::string_view code);
    /// The names of every language known (aliases included).
    static std::vector<std::string> languages();

private:
    SyntaxHighlighter() = default;
    std::string theme_ = "xcode";
};

} // namespace brindle
