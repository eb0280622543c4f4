#pragma once
// How strictly a generation treats the calls a model writes, and records of recovered calls.
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pellucor {

enum class ToolCallRecoveryPolicy { disabled, conservative, permissive };
enum class ToolCallValidationPolicy { strict, permissive };

inline constexpr std::array<ToolCallRecoveryPolicy, 3> allToolCallRecoveryPolicies = {
    ToolCallRecoveryPolicy::disabled, ToolCallRecoveryPolicy::conservative, ToolCallRecoveryPolicy::permissive};
inline constexpr std::array<ToolCallValidationPolicy, 2> allToolCallValidationPolicies = {
    ToolCallValidationPolicy::strict, ToolCallValidationPolicy::permissive};

std::string_view rawValue(ToolCallRecoveryPolicy p);
std::string_view rawValue(ToolCallValidationPolicy p);
std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicy(std::string_view raw);
std::optional<ToolCallValidationPolicy> toolCallValidationPolicy(std::string_view raw);

/// Validation: `strict` checks each call's normalised arguments against its tool's declared
/// schema. An `invalid` result is rejected with the violations described; `valid` and `unknown`
/// (the schema uses keywords the validator does not implement, such as "pattern" or "format", or is
/// malformed where it matters) let the call through. `permissive` does not validate.
struct ToolCallPolicy {
  ToolCallRecoveryPolicy recovery = ToolCallRecoveryPolicy::conservative;
  ToolCallValidationPolicy validation = ToolCallValidationPolicy::permissive;
  bool operator==(const ToolCallPolicy&) const = default;
};

struct ToolCallRecoveryEvent {
  enum class Dialect { toolCallFrame, gemma4, qwenFunction, mistral, declaredArgs };
  enum class Repair { alternateDialect, missingOuterClose };

  std::string toolName;
  std::optional<std::string> callID;
  ToolCallFormat selectedFormat = ToolCallFormat::json;
  Dialect dialect = Dialect::toolCallFrame;
  Repair repair = Repair::alternateDialect;
  bool wasIncompleteAtEOS = false;
  /// Names and identifiers are equal when canonically equivalent, as everywhere in tool calls.
  bool operator==(const ToolCallRecoveryEvent& o) const;
  size_t hash() const;
};

std::string_view rawValue(ToolCallRecoveryEvent::Dialect d);
std::string_view rawValue(ToolCallRecoveryEvent::Repair r);
std::optional<ToolCallRecoveryEvent::Dialect> recoveryDialect(std::string_view raw);
std::optional<ToolCallRecoveryEvent::Repair> recoveryRepair(std::string_view raw);

} // namespace pellucor

template <> struct std::hash<pellucor::ToolCallPolicy> {
  size_t operator()(const pellucor::ToolCallPolicy& p) const {
    return static_cast<size_t>(p.recovery) * 31 + static_cast<size_t>(p.validation);
  }
};
template <> struct std::hash<pellucor::ToolCallRecoveryEvent> {
  size_t operator()(const pellucor::ToolCallRecoveryEvent& e) const { return e.hash(); }
};
