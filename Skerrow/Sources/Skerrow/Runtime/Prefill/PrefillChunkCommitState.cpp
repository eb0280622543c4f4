/*
 * Turns a dirty commit state into a thrown error that names the refused operation and does nothing
 * when the state is not dirty.
 */
#include "Skerrow/Runtime/Prefill/PrefillChunkCommitState.h"

#include "Skerrow/Runtime/Prefill/PrefillError.h"

namespace skerrow {

void PrefillChunkCommitState::requireClean(const std::string& operation) const {
  if (!isDirty) return;
  std::string detail;
  // Both fields must be set: a start of 8 with a count of 4 prints [8, 12).
  if (inFlightStartPosition && inFlightTokenCount)
    detail = " for in-flight chunk [" + std::to_string(*inFlightStartPosition) + ", " +
             std::to_string(*inFlightStartPosition + *inFlightTokenCount) + ")";
  throw PrefillError::chunkedRunnerDirty(operation + " rejected because a previous chunked prefill wrote KV rows" +
                                         detail + " but did not commit; call reset() before reusing the runner");
}

} // namespace skerrow
