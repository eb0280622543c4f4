#include "Tensor/io/MappedFile.h"

#include "Tensor/Error.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tensor {

namespace {

// The mappings the SIGBUS handler may mend. The handler reads only these atomics; a slot is
// filled and emptied under `tableLock`, its range published last and withdrawn first.
struct Slot {
  std::atomic<std::uintptr_t> begin{0};
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> cut{false};
  const MappedFile* owner = nullptr;
};
constexpr int kSlots = 1024; // a model of more shards than this maps the rest unguarded
std::array<Slot, kSlots> table;
std::mutex tableLock;
std::uintptr_t pageSize = 4096;
struct sigaction previousBusAction {};

void onBusError(int signal, siginfo_t* info, void* context) {
  const auto address = reinterpret_cast<std::uintptr_t>(info->si_addr);
  for (auto& slot : table) {
    const std::uintptr_t begin = slot.begin.load(std::memory_order_acquire);
    if (begin == 0 || address < begin) continue;
    const std::uintptr_t end = slot.end.load(std::memory_order_acquire);
    if (address >= end) continue;
    // Zero pages from the faulting one on: a cut file has nothing past its end, and the
    // faulting instruction reads zeros when it runs again.
    const std::uintptr_t page = address & ~(pageSize - 1);
    void* p = ::mmap(reinterpret_cast<void*>(page), end - page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED,
                     -1, 0);
    if (p == MAP_FAILED) break;
    slot.cut.store(true, std::memory_order_release);
    return;
  }
  // Not a mapping of ours: whatever handled SIGBUS before does.
  if ((previousBusAction.sa_flags & SA_SIGINFO) && previousBusAction.sa_sigaction) {
    previousBusAction.sa_sigaction(signal, info, context);
  } else if (previousBusAction.sa_handler == SIG_IGN) {
    return;
  } else if (previousBusAction.sa_handler != SIG_DFL && previousBusAction.sa_handler) {
    previousBusAction.sa_handler(signal);
  } else {
    // The default action: the faulting instruction runs again and ends the process.
    ::signal(SIGBUS, SIG_DFL);
  }
}

void installBusHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    pageSize = std::uintptr_t(::sysconf(_SC_PAGESIZE));
    struct sigaction action {};
    action.sa_sigaction = onBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGBUS, &action, &previousBusAction);
  });
}

int guardMapping(const MappedFile* owner, const std::byte* data, size_t size) {
  installBusHandler();
  std::lock_guard lock(tableLock);
  for (int i = 0; i < kSlots; ++i) {
    auto& slot = table[size_t(i)];
    if (slot.owner) continue;
    slot.owner = owner;
    slot.cut.store(false, std::memory_order_relaxed);
    slot.end.store(reinterpret_cast<std::uintptr_t>(data) + size, std::memory_order_release);
    slot.begin.store(reinterpret_cast<std::uintptr_t>(data), std::memory_order_release);
    return i;
  }
  return -1;
}

void unguardMapping(int index) {
  std::lock_guard lock(tableLock);
  auto& slot = table[size_t(index)];
  slot.begin.store(0, std::memory_order_release);
  slot.end.store(0, std::memory_order_release);
  slot.owner = nullptr;
}

} // namespace

std::shared_ptr<MappedFile> MappedFile::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Error(path + ": cannot open: " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    throw Error(path + ": cannot read: " + std::strerror(e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    throw Error(path + ": not a regular file");
  }
  std::shared_ptr<MappedFile> file(new MappedFile());
  file->path_ = path;
  file->size_ = size_t(st.st_size);
  if (file->size_ > 0) {
    void* p = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p == MAP_FAILED) {
      int e = errno;
      ::close(fd);
      throw Error(path + ": cannot map: " + std::strerror(e));
    }
    file->data_ = static_cast<const std::byte*>(p);
    file->slot_ = guardMapping(file.get(), file->data_, file->size_);
  }
  ::close(fd); // the mapping keeps the file open
  return file;
}

MappedFile::~MappedFile() {
  if (slot_ >= 0) unguardMapping(slot_);
  if (data_) ::munmap(const_cast<std::byte*>(data_), size_);
}

bool MappedFile::wasCut() const {
  return slot_ >= 0 && table[size_t(slot_)].cut.load(std::memory_order_acquire);
}

std::optional<std::string> MappedFile::cutUnder(const std::string& prefix) {
  std::lock_guard lock(tableLock);
  for (const auto& slot : table)
    if (slot.owner && slot.cut.load(std::memory_order_acquire) && slot.owner->path_.starts_with(prefix))
      return slot.owner->path_;
  return std::nullopt;
}

void MappedFile::willNeed(size_t offset, size_t size) const {
  if (!data_ || offset >= size_) return;
  size = std::min(size, size_ - offset);
  const size_t page = size_t(::sysconf(_SC_PAGESIZE));
  size_t start = offset / page * page;
  ::madvise(const_cast<std::byte*>(data_) + start, size + (offset - start), MADV_WILLNEED);
}

} // namespace tensor
