#pragma once
// The run-time side of a text pack's vision companion: where it lives, whether it looks
// installed, and an opened store checked against the loaded text pack and its own install
// receipt, which maps groups of tensors of the weights file into no-copy device buffers.
#include "Compute/Buffer.h"
#include "Skerrow/Infrastructure/ModelIO/ResidentBuffer.h"
#include "Skerrow/Infrastructure/ModelIO/TarnelModelDirectory.h"
#include "SkerrowFormat/TarnelVision.h"

#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace skerrow {

namespace VisionPackLocation {
/// "<name>.vision.tarnel" beside "<name>.tarnel"; throws VisionPackError::invalidTextModelPath.
std::string companionURL(const std::string& textModelURL);
/// Whether the companion beside the text pack has a "manifest.json"; never throws.
bool packLooksPresent(const std::string& textModelURL);
} // namespace VisionPackLocation

struct VisionMappedWeightRegion {
  std::shared_ptr<ResidentBuffer> resident;
  std::vector<TarnelVisionTensorRegionV1> tensors;
  std::map<std::string, int64_t> offsets;

  /// Throws VisionPackError::invalidMetadata for a tensor outside the region.
  int64_t offset(const std::string& name) const;
};

class VisionWeightStore {
public:
  /// The largest buffer the compute device makes (a host allocation here).
  static constexpr uint64_t defaultMaximumBufferLength = uint64_t(std::numeric_limits<int64_t>::max());

  /// Opens and checks a companion; throws VisionPackError.
  static std::unique_ptr<VisionWeightStore> open(const std::string& directoryURL,
                                                 const std::string& compatibleTextSourceSnapshotHash,
                                                 const std::string& compatibleTextManifestSha256);
  ~VisionWeightStore();

  const std::string& directoryURL() const { return directoryURL_; }
  const TarnelVisionManifestV1& manifest() const { return manifest_; }
  std::vector<std::string> tensorNames(const std::string& prefix) const;
  /// Maps the smallest byte range holding the named tensors; throws VisionPackError (and the
  /// mapping's ModelError).
  VisionMappedWeightRegion mapRegion(const std::vector<std::string>& tensorNames, const DevicePtr& device,
                                     uint64_t maximumBufferLength = defaultMaximumBufferLength) const;

private:
  VisionWeightStore(std::string url, TarnelVisionManifestV1 manifest, std::unique_ptr<TarnelModelDirectory> directory,
                    int weightsFD)
      : directoryURL_(std::move(url)), manifest_(std::move(manifest)), directory_(std::move(directory)),
        weightsFD_(weightsFD) {}
  std::string directoryURL_;
  TarnelVisionManifestV1 manifest_;
  std::unique_ptr<TarnelModelDirectory> directory_;
  int weightsFD_;
};

} // namespace skerrow
