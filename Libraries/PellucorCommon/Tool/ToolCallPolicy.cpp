#include "PellucorCommon/Tool/ToolCallPolicy.h"

namespace pellucor {

namespace {
template <typename E, size_t N>
std::optional<E> lookup(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view raw) {
  for (const auto& [e, r] : table)
    if (r == raw) return e;
  return std::nullopt;
}
template <typename E, size_t N>
std::string_view nameOf(const std::array<std::pair<E, std::string_view>, N>& table, E e) {
  for (const auto& [v, r] : table)
    if (v == e) return r;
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

} // namespace pellucor
