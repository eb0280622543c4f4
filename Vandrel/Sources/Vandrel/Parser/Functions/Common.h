/*
 * Gives the command handlers their common way to register specs and build nodes, and declares the
 * register functions that fill a FunctionRegistry. Each register function maps command names to a
 * FunctionSpec, whose handler later runs with a FunctionContext and returns a ParseNode.
 */
#pragma once

// Shared helpers of the command handlers.

#include "Vandrel/Parser/FunctionSpec.h"
#include "Vandrel/Parser/Parser.h"
#include "Vandrel/Types/ParseError.h"
#include "Vandrel/Types/ParseNode.h"

#include <initializer_list>

namespace vandrel {

// Stores a separate copy of the entry under each name. A name that is already registered is
// overwritten, so the later registration wins. Names include their leading backslash.
inline void addSpec(FunctionRegistry& registry, std::initializer_list<const char*> names, const FunctionSpec& entry) {
    for (const char* n : names) registry[n] = entry;
}

inline Mode modeOf(const FunctionContext& ctx) { return ctx.parser.mode; }

// Stamps the node with the mode the parser is in at the moment of the call. A handler that parses
// more input first therefore gets the mode in force after that parsing.
template <class P> ParseNode makeNode(const FunctionContext& ctx, P payload) {
    return ParseNode::make(std::move(payload), ctx.parser.mode);
}

// Result for commands such as \def that change parser state and have nothing to typeset, since a
// handler must still return a node.
inline ParseNode internalNode(const FunctionContext& ctx) { return makeNode(ctx, nodes::InternalNode{}); }

/// "mbin" or "mrel" when the (first node of the) argument is a binary or relation atom, else "mord".
std::string binrelClass(const ParseNode& arg);

void registerGenfrac(FunctionRegistry&);
void registerSqrt(FunctionRegistry&);
void registerOp(FunctionRegistry&);
void registerAccent(FunctionRegistry&);
void registerFont(FunctionRegistry&);
void registerColor(FunctionRegistry&);
void registerSizing(FunctionRegistry&);
void registerDelimSizing(FunctionRegistry&);
void registerLeftRight(FunctionRegistry&);
void registerSpacing(FunctionRegistry&);
void registerStyling(FunctionRegistry&);
void registerOverline(FunctionRegistry&);
void registerKern(FunctionRegistry&);
void registerPhantom(FunctionRegistry&);
void registerText(FunctionRegistry&);
void registerCr(FunctionRegistry&);
void registerRelax(FunctionRegistry&);
void registerEnvironment(FunctionRegistry&);
void registerMclass(FunctionRegistry&);
void registerOperatorName(FunctionRegistry&);
void registerHorizBrace(FunctionRegistry&);
void registerArrow(FunctionRegistry&);
void registerEnclose(FunctionRegistry&);
void registerRule(FunctionRegistry&);
void registerHref(FunctionRegistry&);
void registerHBox(FunctionRegistry&);
void registerLap(FunctionRegistry&);
void registerRaiseBox(FunctionRegistry&);
void registerVCenter(FunctionRegistry&);
void registerPmb(FunctionRegistry&);
void registerMathChoice(FunctionRegistry&);
void registerDef(FunctionRegistry&);
void registerHtmlMathML(FunctionRegistry&);
void registerCharCmd(FunctionRegistry&);
void registerMath(FunctionRegistry&);
void registerTag(FunctionRegistry&);
void registerBussproofs(FunctionRegistry&);
// Has the handler signature rather than the register one, so that a spec built in another source
// file can point to it.
ParseNode handleNoNumber(FunctionContext&, const NodeList&, const OptArgs&);

} // namespace vandrel
