#pragma once
// Which pages of this process's memory are resident, from /proc/self/pagemap (bit 63 of a page's
// entry: present in memory). Unlike mincore, it tells a page a private file mapping dropped from
// one the page cache still holds.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <vector>

namespace skerrow::testing {

/// One flag per page of [address, address + bytes), address rounded down to a page; empty when
/// the page map cannot be read.
inline std::vector<bool> residentPages(const void* address, size_t bytes) {
  const uintptr_t page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const uintptr_t first = reinterpret_cast<uintptr_t>(address) / page;
  const uintptr_t last = (reinterpret_cast<uintptr_t>(address) + bytes + page - 1) / page;
  std::vector<uint64_t> entries(last - first);
  int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const size_t want = entries.size() * sizeof(uint64_t);
  size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(fd, reinterpret_cast<char*>(entries.data()) + got, want - got,
                              static_cast<off_t>(first * sizeof(uint64_t) + got));
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got != want) return {};
  std::vector<bool> resident;
  for (uint64_t e : entries) resident.push_back((e >> 63) & 1);
  return resident;
}

inline size_t residentPageCount(const void* address, size_t bytes) {
  size_t n = 0;
  for (bool r : residentPages(address, bytes)) n += r;
  return n;
}

}  // namespace skerrow::testing
