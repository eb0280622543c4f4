/*
 * Converts the policy and recovery-event enums to text names and back, and gives recovery events
 * an equality and a hash that agree. Each enum has one table of value and name pairs that both
 * directions search, so a name from `rawValue` reads back as the same value. Tool names and call
 * identifiers compare by canonical equivalence, which is why the hash works on their NFC form.
 */
#include "PellucorCommon/Tool/ToolCallPolicy.h"

#include "PellucorCommon/Tool/Text.h"

#include <functional>

namespace pellucor {

namespace {
template <typename E, size_t N>
std::optional<E> lookup(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view raw) {
  // The match is exact: "Strict" or an unknown name gives no value, and the caller must choose
  // what to do then.
  for (const auto& [e, r] : table)
    if (r == raw) return e;
  return std::nullopt;
}
template <typename E, size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& table, E e) {
  for (const auto& [v, r] : table)
    if (v == e) return r;
  // Reached when a value has no row. The compiler does not demand one, so a new enumerator without
  // a row gets an empty name.
  return {};
}

constexpr std::array<std::pair<ToolCallRecoveryPolicy, std::string_view>, 3> recoveryNames = {{
    {ToolCallRecoveryPolicy::disabled, "disabled"},
    {ToolCallRecoveryPolicy::conservative, "conservative"},
    {ToolCallRecoveryPolicy::permissive, "permissive"}}};
constexpr std::array<std::pair<ToolCallValidationPolicy, std::string_view>, 2> validationNames = {{
    {ToolCallValidationPolicy::strict, "strict"}, {ToolCallValidationPolicy::permissive, "permissive"}}};
constexpr std::array<std::pair<ToolCallRecoveryEvent::Dialect, std::string_view>, 5> dialectNames = {{
    {ToolCallRecoveryEvent::Dialect::toolCallFrame, "tool_call_frame"},
    {ToolCallRecoveryEvent::Dialect::gemma4, "gemma4"},
    {ToolCallRecoveryEvent::Dialect::qwenFunction, "qwen_function"},
    {ToolCallRecoveryEvent::Dialect::mistral, "mistral"},
    {ToolCallRecoveryEvent::Dialect::declaredArgs, "declared_args"}}};
constexpr std::array<std::pair<ToolCallRecoveryEvent::Repair, std::string_view>, 2> repairNames = {{
    {ToolCallRecoveryEvent::Repair::alternateDialect, "alternate_dialect"},
    {ToolCallRecoveryEvent::Repair::missingOuterClose, "missing_outer_close"}}};
} // namespace

std::string_view rawValue(ToolCallRecoveryPolicy p) { return nameOf(recoveryNames, p); }
std::string_view rawValue(ToolCallValidationPolicy p) { return nameOf(validationNames, p); }
std::optional<ToolCallRecoveryPolicy> toolCallRecoveryPolicy(std::string_view raw) { return lookup(recoveryNames, raw); }
std::optional<ToolCallValidationPolicy> toolCallValidationPolicy(std::string_view raw) {
  return lookup(validationNames, raw);
}
std::string_view rawValue(ToolCallRecoveryEvent::Dialect d) { return nameOf(dialectNames, d); }
std::string_view rawValue(ToolCallRecoveryEvent::Repair r) { return nameOf(repairNames, r); }
std::optional<ToolCallRecoveryEvent::Dialect> recoveryDialect(std::string_view raw) { return lookup(dialectNames, raw); }
std::optional<ToolCallRecoveryEvent::Repair> recoveryRepair(std::string_view raw) { return lookup(repairNames, raw); }

bool ToolCallRecoveryEvent::operator==(const ToolCallRecoveryEvent& o) const {
  // The presence of both identifiers is compared here because the last line dereferences
  // `o.callID` after testing only this side's.
  if (selectedFormat != o.selectedFormat || dialect != o.dialect || repair != o.repair ||
      wasIncompleteAtEOS != o.wasIncompleteAtEOS || callID.has_value() != o.callID.has_value())
    return false;
  return text::canonicallyEqual(toolName, o.toolName) && (!callID || text::canonicallyEqual(*callID, *o.callID));
}

size_t ToolCallRecoveryEvent::hash() const {
  // "é" as one code point and as "e" plus U+0301 compare equal, so they must hash alike; hashing
  // the raw bytes would break lookups in hashed containers.
  size_t h = std::hash<std::string>()(text::nfc(toolName));
  // An absent identifier adds 0 and a present one 1 plus its hash, so an empty identifier is not
  // simply treated as absent. Overflow wraps, as `size_t` is unsigned.
  h = h * 31 + (callID ? 1 + std::hash<std::string>()(text::nfc(*callID)) : 0);
  h = h * 31 + static_cast<size_t>(selectedFormat);
  h = h * 31 + static_cast<size_t>(dialect);
  h = h * 31 + static_cast<size_t>(repair);
  return h * 31 + (wasIncompleteAtEOS ? 1 : 0);
}

} // namespace pellucor
