#pragma once

#include "Vandrel/Lexer/Token.h"
#include "Vandrel/Types/Mode.h"
#include "Vandrel/Types/ParseNode.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vandrel {

class Parser;

/// How one argument of a command is read.
enum class ArgType : uint8_t { color, size, url, math, text, hbox, raw, primitive, original };

/// What a command handler is given.
struct FunctionContext {
    std::string funcName;
    Parser& parser;
    std::optional<Token> token;
    std::optional<std::string> breakOnTokenText;
};

using OptArgs = std::vector<std::optional<ParseNode>>;
using FunctionHandler = ParseNode (*)(FunctionContext& context, const NodeList& args, const OptArgs& optArgs);

/// One registered command.
struct FunctionSpec {
    std::string nodeType{};
    int numArgs = 0;
    int numOptionalArgs = 0;
    std::optional<std::vector<ArgType>> argTypes{};
    bool allowedInArgument = false;
    bool allowedInText = false;
    bool allowedInMath = true;
    bool infix = false;
    bool primitive = false;
    FunctionHandler handler = nullptr;
};

/// A fast negative filter over the first UTF-8 byte of a set of names.
struct FirstByteSet {
    uint64_t lo = 0;
    uint64_t hi = 0;
    bool hasNonASCII = false;

    void insert(std::string_view name) {
        if (name.empty()) return;
        const auto b = static_cast<unsigned char>(name[0]);
        if (b < 64) lo |= uint64_t{1} << b;
        else if (b < 128) hi |= uint64_t{1} << (b - 64);
        else hasNonASCII = true;
    }
    bool mayContain(std::string_view name) const {
        if (name.empty()) return false;
        const auto b = static_cast<unsigned char>(name[0]);
        if (b < 64) return (lo >> b) & 1;
        if (b < 128) return (hi >> (b - 64)) & 1;
        return hasNonASCII;
    }
};

using FunctionRegistry = std::unordered_map<std::string, FunctionSpec>;

namespace Functions {
/// Every command, built once on first use.
const FunctionRegistry& registry();
/// The first bytes of all command names.
const FirstByteSet& registryFirstBytes();
/// The registration of a command, behind the first-byte test; null when none.
const FunctionSpec* find(const std::string& name);
} // namespace Functions

/// Stores a registration with the default flags (math only, no optional arguments) under every name.
void defineFunction(FunctionRegistry& registry, std::initializer_list<const char*> names, const std::string& nodeType,
                    int numArgs, FunctionHandler handler);

/// Fails when the command may not be used in the mode.
void checkModeCompatibility(const FunctionSpec& entry, Mode mode, const std::string& funcName,
                            const std::optional<Token>& token);

} // namespace vandrel
