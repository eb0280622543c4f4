#pragma once

#include "Vandrel/Parser/FunctionSpec.h"
#include "Vandrel/Parser/MacroExpander.h"
#include "Vandrel/Types/ParseError.h"
#include "Vandrel/Types/ParseNode.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

namespace vandrel {

/// The recursive-descent parser of one formula. Use it on the thread that created it.
class Parser {
public:
    explicit Parser(std::string_view text);

    NodeList parse();

    Mode mode = Mode::math;
    MacroExpander gullet;
    int leftrightDepth = 0;
    int equationCounter = 0;

    const Token& fetch();
    void consume() { nextToken_.reset(); }
    void expect(std::string_view text, bool consume = true);
    void switchMode(Mode m) {
        mode = m;
        gullet.mode = m;
    }
    void consumeSpaces();
    /// Drops the look-ahead token (after a handler changed the token stream under it).
    void clearLookahead() { nextToken_.reset(); }
    /// Puts a fetched but unconsumed token back on the expander, so that a reader that takes its
    /// tokens from the expander directly (the argument readers) sees it first.
    void returnLookahead() {
        if (nextToken_) gullet.pushToken(std::move(*nextToken_));
        nextToken_.reset();
    }

    NodeList parseExpression(bool breakOnInfix, const std::optional<std::string>& breakOnTokenText);
    std::optional<ParseNode> parseGroup(const std::string& name, const std::optional<std::string>& breakOnTokenText);
    std::optional<ParseNode> parseFunction(const std::optional<std::string>& breakOnTokenText,
                                           const std::optional<std::string>& name);
    NodeList subparse(const TokenList& tokens);

    // Arguments and special groups.
    std::pair<NodeList, OptArgs> parseArguments(const std::string& funcName, const FunctionSpec& entry);
    std::optional<ParseNode> parseGroupOfType(const std::string& funcName, std::optional<ArgType> type, bool optional);
    std::optional<ParseNode> parseArgumentGroup(bool optional, std::optional<Mode> mode);
    std::optional<Token> parseStringGroup(std::string_view modeName, bool optional);
    Token parseRegexGroup(bool (*prefixMatches)(std::string_view), std::string_view modeName);
    std::optional<ParseNode> parseSizeGroup(bool optional);
    std::optional<ParseNode> parseColorGroup(bool optional);
    std::optional<ParseNode> parseURLGroup(bool optional);

    static bool sizePrefixMatches(std::string_view text);
    static std::optional<std::tuple<std::string, std::string, std::string>> sizeMatch(std::string_view text);
    static bool isValidUnit(std::string_view unit);

    // Symbols.
    std::optional<ParseNode> parseSymbolInner();
    std::optional<ParseNode> tryParseUnicodeAccent(const std::string& text, const Token& nucleus);

    /// Depth of nested expression parses (the limit is 512).
    int recursionDepth() const { return recursionDepth_; }
    static constexpr int maxRecursionDepth = 512;
    /// Limit of nested group and command parses, which can nest without an expression between them.
    static constexpr int maxCallDepth = 2048;

private:
    NodeList parseExpressionImpl(bool breakOnInfix, const std::optional<std::string>& breakOnTokenText);
    std::optional<ParseNode> parseGroupImpl(const std::string& name, const std::optional<std::string>& breakOnTokenText);
    std::optional<ParseNode> parseFunctionImpl(const std::optional<std::string>& breakOnTokenText,
                                               const std::optional<std::string>& name);
    std::optional<ParseNode> parseAtom(const std::optional<std::string>& breakOnTokenText);
    ParseNode handleSupSubscript(const std::string& name);
    NodeList handleInfixNodes(NodeList body);
    void checkStack() const;

    std::optional<Token> nextToken_;
    int recursionDepth_ = 0;
    int callDepth_ = 0;
    uintptr_t stackFloor_ = 0;
};

/// Strips one pair of outer "$$" or "$" and surrounding white space.
std::string_view stripOuterMathDelimiters(std::string_view text);

/// Parses a TeX formula into parse nodes.
NodeList parseLaTeX(std::string_view text);

// Unicode helpers of the symbol reader.
std::string combiningToAccentLabel(char32_t mark, Mode mode);
bool isLatinBaseChar(char32_t c);
struct UnicodeScript {
    std::string mapped;
    bool isSub;
};
std::optional<UnicodeScript> unicodeSubSup(char32_t c);
void formLigatures(NodeList& body);
/// The first scalar of a UTF-8 text (0 for an empty text).
char32_t firstScalar(std::string_view text);
/// The UTF-8 encoding of one scalar.
std::string encodeUtf8(char32_t c);

} // namespace vandrel
