#pragma once

#include "Vandrel/Lexer/Lexer.h"
#include "Vandrel/Parser/FunctionSpec.h"
#include "Vandrel/Types/Mode.h"

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace vandrel {

class MacroExpander;

/// A token list in stack order: the last element is read first.
using TokenList = std::vector<Token>;
using MacroCallback = TokenList (*)(MacroExpander& expander);

/// What a macro name stands for: TeX text, a lexed body, or code.
struct MacroDefinition {
    enum class Kind : uint8_t { text, tokens, function };
    Kind kind = Kind::tokens;
    std::string text;
    std::shared_ptr<const TokenList> tokens;
    int numArgs = 0;
    std::shared_ptr<const std::vector<std::vector<std::string>>> delimiters;
    MacroCallback callback = nullptr;

    static MacroDefinition makeText(std::string source);
    static MacroDefinition makeTokens(TokenList body, int numArgs,
                                      std::optional<std::vector<std::vector<std::string>>> delimiters = std::nullopt);
    static MacroDefinition makeFunction(MacroCallback cb);
};

struct MacroExpansion {
    std::shared_ptr<const TokenList> tokens;
    int numArgs = 0;
    std::shared_ptr<const std::vector<std::vector<std::string>>> delimiters;
};

struct ConsumedArg {
    TokenList tokens;
    Token start;
    Token end;
};

using MacroMap = std::unordered_map<std::string, MacroDefinition>;

/// The macros in force during one parse, with the undo frames of open groups.
class MacroNamespace {
public:
    explicit MacroNamespace(const MacroMap* builtins, FirstByteSet firstBytes)
        : builtins_(builtins), firstBytes_(firstBytes) {}

    const MacroDefinition* get(const std::string& name) const;
    bool hasLocalOrBuiltin(const std::string& name) const;
    void set(const std::string& name, MacroDefinition def);
    void setGlobal(const std::string& name, MacroDefinition def);
    void beginGroup() { groupStack_.emplace_back(); }
    void endGroup();
    size_t openGroups() const { return groupStack_.size(); }

private:
    const MacroMap* builtins_;
    MacroMap current_;
    std::vector<std::unordered_map<std::string, std::optional<MacroDefinition>>> groupStack_;
    FirstByteSet firstBytes_;
};

/// The per-parse token source: lexer, token stack, macro namespace and expansion.
class MacroExpander {
public:
    MacroExpander(std::string_view input, Mode mode);

    static const MacroMap& builtinMacroTable();
    static const FirstByteSet& builtinMacroFirstBytes();

    Lexer& lexer() { return lexer_; }
    Mode mode = Mode::math;
    MacroNamespace& macros() { return macros_; }

    const Token& future();
    Token popToken();
    /// The next token, taken, unless it is the end of the input (or of the argument being read),
    /// which stays in place: commands that read a token must not run past an argument's end.
    std::optional<Token> popTokenBeforeEnd();
    void pushToken(Token t);
    void pushTokens(const TokenList& list);
    void consumeSpaces();

    bool expandOnce(bool expandableOnly);
    Token expandNextToken();
    TokenList expandTokens(const TokenList& list);

    ConsumedArg consumeArg(const std::vector<std::string>* delims);
    std::vector<TokenList> consumeArgs(int numArgs, const std::vector<std::vector<std::string>>* delimiters);
    std::optional<Token> scanArgument(bool isOptional);

    const MacroDefinition* getMacro(const std::string& name) const { return macros_.get(name); }
    std::optional<MacroExpansion> getExpansion(const MacroDefinition* def, const std::string& name);
    bool isDefined(const std::string& name) const;
    bool isExpandable(const std::string& name) const;

    void beginGroup() { macros_.beginGroup(); }
    void endGroup() { macros_.endGroup(); }
    void endGroups() {
        while (macros_.openGroups() > 0) macros_.endGroup();
    }

    int expansionCount() const { return expansionCount_; }
    static constexpr int maxExpand = 1000;
    /// Tokens that expansions may put on the stack over one parse (bounds memory).
    static constexpr int64_t maxExpandedTokens = 1 << 19;
    /// Tokens that argument reading may take over one parse: nested arguments are read again at
    /// every level, so this bounds the time that deep nesting can cost.
    static constexpr int64_t maxArgumentTokens = 1 << 21;
    /// Nesting of expansions inside expansions (callbacks that expand in turn).
    static constexpr int maxExpansionDepth = 200;

    /// Lexes a text with a new lexer; the tokens in stack order without the end-of-input token.
    static TokenList lexStringToStackTokens(std::string_view text);

private:
    void countExpansion();
    void chargeTokens(size_t n);
    void chargeArgumentToken();

    Lexer lexer_;
    TokenList stack_;
    MacroNamespace macros_;
    int expansionCount_ = 0;
    int64_t expandedTokens_ = 0;
    int64_t argumentTokens_ = 0;
    int expansionDepth_ = 0;
    uintptr_t stackFloor_ = 0;
};

/// Names handled by the parser itself that count as defined.
bool isImplicitCommand(std::string_view name);

/// Adds the built-in macros implemented in code.
void addFunctionMacros(MacroMap& map);

/// Argument count of a macro body: "##" removed, then the longest run "#1", "#2", ... present.
int countMacroBodyArgs(std::string_view body);

} // namespace vandrel
