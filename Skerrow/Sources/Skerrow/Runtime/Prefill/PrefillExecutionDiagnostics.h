/*
 * Records which prefill mode was requested, which one was executed and, optionally, why it was
 * unsupported, with printable names for the enums. The make factory derives completeness from the
 * executed mode when the caller omits it, while the unsupported factory fixes both fields itself.
 * Both take only the mode from the runtime configuration, so a record does not depend on the
 * configuration's lifetime.
 */
#pragma once
// How a prefill was actually executed, for the caller's diagnostics.
#include <optional>
#include <string>

#include "Skerrow/Runtime/Configuration/RuntimeConfiguration.h"

namespace skerrow {

enum class PrefillKVStorageMode { fp16 };
enum class PrefillExecutedMode { off, chunked, unsupported };
enum class PrefillChunkCompleteness { complete, unsupported };

// The parameter is ignored because the enum has one value; a second value would need a branch
// here.
inline const char* prefillName(PrefillKVStorageMode) { return "fp16"; }
// The last branch catches whatever is neither off nor chunked, so a new enumerator would print as
// "unsupported" until it gets its own test.
inline const char* prefillName(PrefillExecutedMode v) {
  return v == PrefillExecutedMode::off ? "off" : v == PrefillExecutedMode::chunked ? "chunked" : "unsupported";
}
inline const char* prefillName(PrefillChunkCompleteness v) {
  return v == PrefillChunkCompleteness::complete ? "complete" : "unsupported";
}

struct PrefillExecutionDiagnostics {
  PrefillRuntimeConfig::Mode requestedMode = PrefillRuntimeConfig::Mode::off;
  PrefillExecutedMode executedMode = PrefillExecutedMode::off;
  std::optional<PrefillKVStorageMode> kvStorageMode;
  std::optional<PrefillChunkCompleteness> chunkCompleteness;
  std::optional<std::string> unsupportedReason;
  bool operator==(const PrefillExecutionDiagnostics&) const = default;

  /// Completeness defaults to unsupported for an unsupported execution, complete otherwise.
  static PrefillExecutionDiagnostics make(const PrefillRuntimeConfig& config, PrefillExecutedMode executedMode,
                                          std::optional<PrefillKVStorageMode> kvStorageMode = std::nullopt,
                                          std::optional<PrefillChunkCompleteness> chunkCompleteness = std::nullopt,
                                          std::optional<std::string> unsupportedReason = std::nullopt) {
    // A completeness passed by the caller is kept as given. When it is absent, an off execution
    // counts as complete, just like a chunked one.
    if (!chunkCompleteness)
      chunkCompleteness = executedMode == PrefillExecutedMode::unsupported ? PrefillChunkCompleteness::unsupported
                                                                           : PrefillChunkCompleteness::complete;
    // The braces fill the members in declaration order, so reordering the struct means changing
    // both factories.
    return {config.mode, executedMode, kvStorageMode, chunkCompleteness, std::move(unsupportedReason)};
  }
  // Unlike make, this one requires a reason.
  static PrefillExecutionDiagnostics unsupported(const PrefillRuntimeConfig& config,
                                                 std::optional<PrefillKVStorageMode> kvStorageMode, std::string reason) {
    return {config.mode, PrefillExecutedMode::unsupported, kvStorageMode, PrefillChunkCompleteness::unsupported,
            std::move(reason)};
  }
};

} // namespace skerrow
