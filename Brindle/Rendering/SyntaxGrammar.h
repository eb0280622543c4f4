#pragma once

// The description of one language family for the lexer of SyntaxHighlighter.

#include <string_view>
#include <vector>

namespace brindle {

struct SyntaxGrammar {
    enum class Mode { code, markup, json, yaml, css };

    std::vector<std::string_view> names; ///< the language name and its aliases, lower-case
    Mode mode = Mode::code;
    std::vector<std::string_view> lineComments;
    std::string_view blockOpen, blockClose;
    std::string_view quotes;           ///< string delimiters
    bool tripleQuotes = false;         ///< """ and ''' strings
    bool multilineQuote = false;       ///< the backtick string may span lines
    bool preprocessor = false;         ///< "#" at a line start opens a directive
    bool decorators = false;           ///< "@name"
    bool dollarVariables = false;      ///< "$name", "${...}"
    bool caseInsensitive = false;      ///< keywords match in any case
    bool capitalizedTypes = false;     ///< an identifier starting upper-case is a type
    std::vector<std::string_view> keywords, builtIns, literals;
    std::vector<std::string_view> signals; ///< texts typical of the language, for guessing
};

/// Every grammar known to the highlighter.
const std::vector<SyntaxGrammar>& syntaxGrammars();

} // namespace brindle
