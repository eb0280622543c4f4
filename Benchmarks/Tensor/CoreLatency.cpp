// bench-core-latency: the round trip of one cache line between every pair of CPUs this process
// may run on, in nanoseconds. Two threads, each bound to one CPU of the pair, take turns writing
// a counter the other waits for. CPUs that share a last-level cache pass a line in about a
// hundred nanoseconds; CPUs in different core complexes (or a virtual machine's CPUs placed on
// them) take several times that, which is what each of the pool's hand-offs pays between them.
//
//   bench-core-latency [round trips per pair, default 20000]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

namespace {

bool bindTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

// The mean round trip between CPUs a and b over `trips` exchanges, in ns; negative when either
// CPU could not be bound to.
double roundTrip(int a, int b, int trips) {
  alignas(64) std::atomic<int64_t> turn{0};
  std::atomic<bool> bound{true};
  std::thread other([&] {
    if (!bindTo(b)) {
      bound = false;
      turn.store(-1);
      return;
    }
    for (int64_t i = 0; i < trips; ++i) {
      int64_t t;
      while ((t = turn.load(std::memory_order_acquire)) != 2 * i + 1)
        if (t < 0) return;
      turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  if (!bindTo(a)) {
    turn.store(-1);
    other.join();
    return -1;
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < trips && bound; ++i) {
    turn.store(2 * i + 1, std::memory_order_release);
    int64_t t;
    while ((t = turn.load(std::memory_order_acquire)) != 2 * i + 2)
      if (t < 0) break;
  }
  const auto t1 = std::chrono::steady_clock::now();
  other.join();
  if (!bound) return -1;
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / trips;
}

} // namespace

int main(int argc, char** argv) {
  const int trips = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
    std::perror("sched_getaffinity");
    return 1;
  }
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  std::printf("round trip of a cache line between CPUs, ns (%d trips a pair)\n     ", trips);
  for (int c : cpus) std::printf("%5d", c);
  std::printf("\n");
  for (size_t i = 0; i < cpus.size(); ++i) {
    std::printf("%5d", cpus[i]);
    for (size_t j = 0; j < cpus.size(); ++j) {
      if (j <= i) {
        std::printf("%5s", j == i ? "-" : "");
        continue;
      }
      const double ns = roundTrip(cpus[i], cpus[j], trips);
      if (ns < 0) std::printf("%5s", "?");
      else std::printf("%5.0f", ns);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return 0;
}
