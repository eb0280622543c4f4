#pragma once

#include "Vandrel/Chemistry/ChemBuffer.h"
#include "Vandrel/Chemistry/ChemData.h"
#include "Vandrel/Chemistry/ChemPatterns.h"
#include "Vandrel/Chemistry/ChemValue.h"

#include <optional>
#include <string>
#include <string_view>

/// A capture-less action body with the common signature.
#define CHEM_ACTION                                                                                           \
    []([[maybe_unused]] const ChemData& data, [[maybe_unused]] std::string_view machine,                    \
       [[maybe_unused]] ChemBuffer& b, [[maybe_unused]] const ChemMatchToken& m,                            \
       [[maybe_unused]] const ChemActionSpec& spec) -> ChemValues

namespace vandrel::ChemActions {

/// Runs one action of a transition of `machine`; returns the output items. Throws ChemError.
ChemValues apply(const ChemData& data, std::string_view machine, ChemBuffer& buffer, const ChemMatchToken& m,
                 const ChemActionSpec& spec);

/// The code of an action in a machine: the machine's own first, then the shared one; none when
/// no table knows it (the run then fails when it reaches the action).
ChemActionFn resolveAction(std::string_view machine, std::string_view type);
/// The shared action of that name, or none.
ChemActionFn globalResolve(std::string_view type);

/// The shared actions, whatever the machine.
ChemValues globalAction(const ChemData& data, std::string_view machine, ChemBuffer& buffer, const ChemMatchToken& m,
                        const ChemActionSpec& spec);

// Reading the match token.
std::string joined(const ChemMatchToken& m);
std::string firstText(const ChemMatchToken& m);
/// Appends the joined text of `m` to a buffer field.
void cat(std::optional<std::string>& field, const ChemMatchToken& m);
/// "1/2": a fraction with optional sign and unit.
ChemValues halfAction(const ChemMatchToken& m);

// Formula actions (machine "ce" and its helpers).
ChemValues ceOutput(const ChemData& data, ChemBuffer& buffer, const std::optional<ChemOption>& entity);
ChemValues ceOAfterD(const ChemData& data, ChemBuffer& buffer, const ChemMatchToken& m);
ChemValues ceChargeOrBond(const ChemData& data, ChemBuffer& buffer, const ChemMatchToken& m);
ChemValues ceAfterOD(const ChemData& data, ChemBuffer& buffer, const ChemMatchToken& m, bool isAfterD);
ChemValues ceComma(const ChemBuffer& buffer, const ChemMatchToken& m);
bool isAllAsciiDigits(std::string_view s);
/// The actions private to "ce", "text", "pq", "bd", "oxidation", "tex-math", "tex-math tight", "9,9";
/// none when the pair is not theirs.
ChemActionFn formulaResolve(std::string_view machine, std::string_view type);

// Unit and number actions (machines "pu", "pu-2", "pu-9,9").
ChemValues puEnumber(const ChemData& data, const ChemMatchToken& m);
ChemValues puNumberPow(const ChemData& data, const ChemMatchToken& m);
ChemValues puOutput(const ChemData& data, ChemBuffer& buffer);
ChemValues pu2Output(const ChemData& data, ChemBuffer& buffer);
ChemValues pu99Out(ChemBuffer& buffer, bool reverseTriplets);
std::string replaceCelsius(std::string_view text, char unit);
/// The actions private to "pu", "pu-2", "pu-9,9"; none when the pair is not theirs.
ChemActionFn unitResolve(std::string_view machine, std::string_view type);

// Shared helpers.
/// The named pattern matched against a whole text from its start; a failing matcher is no hit.
std::optional<ChemPatternHit> matchNamed(const ChemData& data, std::string_view pattern, std::string_view text);
bool isEmpty(const std::optional<std::string>& field);
/// A record with its type and text fields.
ChemValue rec(std::string type, std::initializer_list<std::pair<const char*, std::string>> fields = {});

} // namespace vandrel::ChemActions
