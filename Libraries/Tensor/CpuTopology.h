#pragma once
// Which CPUs share a last-level cache and a memory node, as the kernel reports them, and where the
// thread pool's threads run on that account.
//
// On a CPU built of several core complexes (AMD's Zen parts, large Xeons in sub-NUMA clustering)
// a cache line that moves between complexes costs several times what it costs inside one. The
// pool's threads meet at every operation of a decode step, so it keeps neighbouring thread
// indices in one complex: thread i owns the i-th share of every product's rows, and a thread whose
// share is done takes work from its neighbours first. Each worker is bound to its complex (any CPU
// of it, so the scheduler still balances within it), which also keeps the rows it reads each token
// in the same complex's cache. On a machine of one complex nothing is bound.
#include <string_view>
#include <vector>

namespace tensor {

/// The CPUs of a list in the kernel's format ("0-3,8,10-11"), ascending; empty for text that is
/// not such a list.
std::vector<int> parseCpuList(std::string_view text);

/// One set of CPUs that share a last-level cache, on one memory node.
struct CpuGroup {
  int node = 0;
  std::vector<int> cpus; // ascending
};

/// The groups of the CPUs this process may run on, read from /sys (the third-level cache's
/// shared_cpu_list, the node folders), ordered by node, then by first CPU. Empty when /sys does not
/// say.
std::vector<CpuGroup> cpuGroups();

/// The CPUs each of `threads` pool threads is bound to: threads are given to the groups in
/// consecutive runs of indices, each group a number in proportion to its CPUs (the largest
/// remainders rounding), so the neighbours of an index share its complex. Empty (no binding) for
/// fewer than two groups or fewer than two threads.
std::vector<std::vector<int>> threadPlacement(const std::vector<CpuGroup>& groups, int threads);

} // namespace tensor
