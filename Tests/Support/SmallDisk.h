#pragma once
// A full disk for the tests: a tmpfs of a few hundred kilobytes mounted on a scratch folder (and
// detached again when the test ends). Mounting needs root; elsewhere `mounted()` is false and the
// test skips with the reason.
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace brindletest {

class SmallDisk {
public:
  SmallDisk(std::filesystem::path folder, std::uint64_t bytes) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
    const std::string options = "size=" + std::to_string(bytes);
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      why_ = std::string("mounting a small tmpfs needs root (") + std::strerror(errno) + "), so the full-disk case was not run";
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& whyNot() const { return why_; }
  const std::filesystem::path& folder() const { return folder_; }
  std::int64_t freeBytes() const {
    struct statvfs disk {};
    if (::statvfs(folder_.c_str(), &disk) != 0) return 0;
    return std::int64_t(disk.f_bavail) * std::int64_t(disk.f_frsize);
  }
  // Takes all but `leave` bytes of the free space with a file of its own.
  void fillLeaving(std::int64_t leave) {
    std::ofstream out(folder_ / "filler", std::ios::binary);
    const std::int64_t n = freeBytes() - leave;
    if (n > 0) out << std::string(std::size_t(n), 'f');
  }
  void emptyFiller() { std::filesystem::remove(folder_ / "filler"); }
  // Turns the disk read-only (what is on it stays readable); false when it cannot be.
  bool makeReadOnly() {
    return mounted_ && ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0;
  }

private:
  std::filesystem::path folder_;
  bool mounted_ = false;
  std::string why_;
};

} // namespace brindletest
