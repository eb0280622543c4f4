#pragma once
// The reader's side of a vision companion's use lock: a shared flock on "." + name +
// ".use.lock" beside the companion, held while the companion is in use. The repacker takes an
// exclusive lock on the same file before it rewrites a companion.
#include <chrono>
#include <memory>
#include <string>

namespace skerrow {

class VisionPackUseLease {
public:
  static constexpr std::chrono::milliseconds acquisitionTimeout{5000};

  /// Blocks until a shared lease is held, or throws VisionPackError::invalidMetadata.
  static std::shared_ptr<VisionPackUseLease> acquireShared(const std::string& companionURL,
                                                           std::chrono::milliseconds timeout = acquisitionTimeout);
  static std::string lockURL(const std::string& companionURL);

  ~VisionPackUseLease();
  VisionPackUseLease(const VisionPackUseLease&) = delete;
  VisionPackUseLease& operator=(const VisionPackUseLease&) = delete;

  const std::string& lockFileURL() const { return lockFileURL_; }
  /// False for a lease on a read-only volume without a lock file (nothing can modify it).
  bool holdsLock() const { return locked_; }

private:
  VisionPackUseLease(int descriptor, std::string lockFileURL, bool locked)
      : descriptor_(descriptor), lockFileURL_(std::move(lockFileURL)), locked_(locked) {}
  static std::shared_ptr<VisionPackUseLease> lease(int descriptor, const std::string& lockPath,
                                                   std::chrono::milliseconds timeout);

  int descriptor_;
  std::string lockFileURL_;
  bool locked_;
};

} // namespace skerrow
