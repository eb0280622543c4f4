/*
 * Sums tool calls over assistant messages that have a call count, so a message with three calls
 * adds 3 for zori but 1 for gptOSS.
 */
#include "PellucorCommon/Tool/ToolCallFormatDecoding.h"

namespace pellucor {

int64_t promptCacheStructuredToolCallCount(ToolCallFormat format, const std::vector<ToolCallMessageSummary>& messages) {
  int64_t count = 0;
  for (const auto& m : messages) {
    if (m.role != ToolCallMessageSummary::Role::assistant || !m.callCount) continue;
    if (format == ToolCallFormat::zori) count += static_cast<int64_t>(*m.callCount);
    else if (format == ToolCallFormat::gptOSS && *m.callCount > 0) ++count;
  }
  return count;
}

} // namespace pellucor
