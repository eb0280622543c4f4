#pragma once
// A decoding step at the full width while the thread that queued it builds the next one beside
// it: for that while, one worker of the pool gives its core to the building thread.
#include "Tensor/Array.h"

#include <vector>

namespace tensor {

/// While on, the last worker of every pool of three threads or more claims no work and sleeps,
/// leaving its core to another thread of the process; what it would have run the others take
/// from the back of its share, as from any share that falls behind. Off wakes it, and it comes to
/// whatever job is running.
void setLastWorkerLent(bool lent);

/// True while the last worker is lent.
bool lastWorkerLent();

/// asyncEval(arrays, threads) for a caller that builds the next job while this one runs and
/// queues it (through this call again) before it waits for this one, as a generation's decoding
/// steps go: from the end of the job before this one until the caller queues its next such job,
/// the pool's last worker is lent to the caller (setLastWorkerLent). So the step runs at the full
/// width while the caller builds the next beside it, and at its own width after that. Once no
/// such job is queued at the end of a job, the worker is back.
void asyncEvalBuildingNext(const std::vector<Array>& arrays, int threads = 0);

} // namespace tensor
