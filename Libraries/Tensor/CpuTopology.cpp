/*
 * Reads the cache and memory-node layout from /sys and divides pool threads among the resulting
 * CPU groups. cpuGroups maps CPUs to nodes first, then collects the CPUs this process may use
 * under their node and cache list; threadPlacement turns those groups into one CPU list per
 * thread. Unreadable or malformed data ends as an empty result, which callers take as no grouping
 * or no binding.
 */
#include "Tensor/CpuTopology.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <numeric>
#include <sstream>
#include <string>
#include <utility>

#if defined(__linux__)
#include <dirent.h>
#include <sched.h>
#endif

namespace tensor {
namespace {

// A number of at most a few digits at text[at], advancing `at`; -1 when there is none.
int readNumber(std::string_view text, size_t& at) {
  // Seven digits at most are taken, so the value fits an int; an eighth digit makes the result -1
  // instead of splitting the number in two.
  const size_t start = at;
  long value = 0;
  while (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at])) && at - start < 7)
    value = value * 10 + (text[at++] - '0');
  return at == start || (at < text.size() && std::isdigit(static_cast<unsigned char>(text[at]))) ? -1 : int(value);
}

std::string readFile(const std::string& path) {
  // A file that cannot be opened yields an empty string, which parseCpuList turns into an empty
  // list.
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

} // namespace

std::vector<int> parseCpuList(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  std::vector<int> cpus;
  size_t at = 0;
  while (at < text.size()) {
    const int first = readNumber(text, at);
    if (first < 0) return {};
    int last = first;
    if (at < text.size() && text[at] == '-') {
      ++at;
      last = readNumber(text, at);
      // A missing number after the dash is -1, so this rejects "5-" as well as the reversed "5-3".
      if (last < first) return {};
    }
    // A list of the machine's CPUs names at most a few thousand.
    if (last - first > 65536 || cpus.size() > 65536) return {};
    for (int c = first; c <= last; ++c) cpus.push_back(c);
    if (at == text.size()) break;
    // A comma must be followed by another entry: "0-3," gives an empty list.
    if (text[at++] != ',' || at == text.size()) return {};
  }
  std::sort(cpus.begin(), cpus.end());
  // Overlapping ranges collapse, so "0-3,2" gives 0, 1, 2, 3. cpuGroups compares these lists as
  // map keys and needs one form for each set.
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

std::vector<CpuGroup> cpuGroups() {
#if defined(__linux__)
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {};
  std::map<int, int> nodeOf;
  if (DIR* dir = opendir("/sys/devices/system/node")) {
    while (dirent* e = readdir(dir)) {
      const std::string name = e->d_name;
      // The folder also holds entries that are not nodes; a name counts only as "node" followed by
      // digits up to its end.
      if (name.rfind("node", 0) != 0 || name.size() == 4) continue;
      size_t at = 4;
      const int node = readNumber(name, at);
      if (node < 0 || at != name.size()) continue;
      for (int cpu : parseCpuList(readFile("/sys/devices/system/node/" + name + "/cpulist"))) nodeOf[cpu] = node;
    }
    closedir(dir);
  }
  // Keyed by (node, the cache's CPUs): CPUs whose cache lists agree share it.
  std::map<std::pair<int, std::vector<int>>, std::vector<int>> byCache;
  // Ascending order keeps each group's CPUs sorted, so front() in the sort below is the group's
  // lowest allowed CPU.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (!CPU_ISSET(cpu, &allowed)) continue;
    const std::string base = "/sys/devices/system/cpu/cpu" + std::to_string(cpu) + "/cache/index3/shared_cpu_list";
    std::vector<int> shared = parseCpuList(readFile(base));
    if (shared.empty()) return {}; // no third-level cache reported: nothing to go by
    const auto node = nodeOf.find(cpu);
    byCache[{node == nodeOf.end() ? 0 : node->second, std::move(shared)}].push_back(cpu);
  }
  std::vector<CpuGroup> groups;
  for (auto& [key, cpus] : byCache) groups.push_back({key.first, std::move(cpus)});
  std::sort(groups.begin(), groups.end(), [](const CpuGroup& a, const CpuGroup& b) {
    return a.node != b.node ? a.node < b.node : a.cpus.front() < b.cpus.front();
  });
  return groups;
#else
  return {};
#endif
}

std::vector<std::vector<int>> threadPlacement(const std::vector<CpuGroup>& groups, int threads) {
  std::vector<const CpuGroup*> used;
  for (const CpuGroup& g : groups)
    if (!g.cpus.empty()) used.push_back(&g);
  if (used.size() < 2 || threads < 2) return {};
  int64_t total = 0;
  for (const CpuGroup* g : used) total += int64_t(g->cpus.size());
  // Each group's share of the threads, rounded down, then one more for the largest remainders
  // (the earlier group first among equal ones).
  std::vector<int64_t> quota(used.size()), remainder(used.size());
  int64_t given = 0;
  for (size_t g = 0; g < used.size(); ++g) {
    // With groups of 6 and 2 CPUs and 5 threads, the products are 30 and 10 over a total of 8:
    // quotas 3 and 1, remainders 6 and 2. One thread is left and goes to the first group, giving 4
    // and 1.
    const int64_t exact = int64_t(threads) * int64_t(used[g]->cpus.size());
    quota[g] = exact / total, remainder[g] = exact % total;
    given += quota[g];
  }
  std::vector<size_t> order(used.size());
  std::iota(order.begin(), order.end(), size_t(0));
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return remainder[a] > remainder[b]; });
  for (size_t i = 0; given < threads; ++i, ++given) ++quota[order[i % order.size()]];
  std::vector<std::vector<int>> placement;
  placement.reserve(size_t(threads));
  for (size_t g = 0; g < used.size(); ++g)
    for (int64_t i = 0; i < quota[g]; ++i) placement.push_back(used[g]->cpus);
  return placement;
}

} // namespace tensor
