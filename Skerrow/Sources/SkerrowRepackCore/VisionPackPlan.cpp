/*
 * Picks the vision tensors out of the safetensors headers and lays them out for one weights file,
 * without reading tensor data. build filters by name prefix, checks the count and byte total,
 * sorts by executionKey, then assigns offsets in that order. A failed check throws, so a caller
 * gets a complete layout or none.
 */
#include "SkerrowRepackCore/VisionPackPlan.h"

#include <algorithm>
#include <cstdio>

#include "SkerrowRepackCore/RepackError.h"
#include "SkerrowRepackCore/RepackPlan.h"

namespace skerrow {

std::optional<std::pair<uint64_t, uint64_t>>& VisionPackPlan::expectedTotalsOverrideForTesting() {
  // One value for the whole process: totals set through the reference apply to later builds until
  // it is cleared.
  static std::optional<std::pair<uint64_t, uint64_t>> value;
  return value;
}

std::string VisionPackPlan::executionKey(const std::string& n) {
  if (n.rfind("vision_tower.patch_embedder.", 0) == 0) return "0000/" + n;
  auto layer = RepackPlan::layerNumber(n);
  if (layer && n.rfind("vision_tower.encoder.layers.", 0) == 0) {
    char buf[32];
    // Zero padding makes text order match numeric order: layer 2 becomes 002 and sorts before 010,
    // where a plain 2 would follow 10. This holds up to layer 999.
    std::snprintf(buf, sizeof buf, "%03lld", static_cast<long long>(*layer));
    return std::string("1000/") + buf + "/" + n;
  }
  if (n == "vision_tower.std_bias" || n == "vision_tower.std_scale") return "2000/" + n;
  if (n.rfind("embed_vision.", 0) == 0) return "3000/" + n;
  return "9999/" + n;
}

VisionPackPlan VisionPackPlan::build(const IndexLoader::SourceMetadata& m, const std::vector<Safetensors::Header>& headers) {
  std::string mode;
  for (char c : m.baseMode) mode += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (m.baseBits != 4 || m.baseGroupSize != 64 || mode != "affine")
    throw RepackError::configurationInvalid("vision companion requires MLX affine 4-bit group-64 source metadata");
  std::vector<SourceTensor> vision;
  for (const auto& h : headers)
    for (const auto& t : h.tensors)
      if (t.name.rfind("vision_tower.", 0) == 0 || t.name.rfind("embed_vision.", 0) == 0) vision.push_back(t);
  auto expected = expectedTotalsOverrideForTesting().value_or(std::make_pair(pinnedTensorCount, pinnedPayloadBytes));
  if (vision.size() != expected.first)
    throw RepackError::configurationInvalid("expected " + std::to_string(expected.first) + " vision tensors, found " +
                                            std::to_string(vision.size()));
  uint64_t sum = 0;
  for (const auto& t : vision)
    if (__builtin_add_overflow(sum, t.sizeBytes, &sum)) throw RepackError::configurationInvalid("vision byte total overflows");
  if (sum != expected.second)
    throw RepackError::configurationInvalid("expected " + std::to_string(expected.second) + " vision bytes, found " +
                                            std::to_string(sum));
  // Keys end in the full name, so tensors within a group get the same order however the headers
  // list them.
  std::stable_sort(vision.begin(), vision.end(),
                   [](const SourceTensor& a, const SourceTensor& b) { return executionKey(a.name) < executionKey(b.name); });
  VisionPackPlan plan;
  uint64_t cursor = 0;
  for (size_t j = 0; j < vision.size(); ++j) {
    const auto& t = vision[j];
    Entry e;
    e.source = t;
    // Rounds up to a multiple of 16384: a cursor of 20000 gives 32768, while 16384 stays put.
    e.fileOffset = (cursor + 16383) / 16384 * 16384;
    if (t.dtype == SourceTensor::Dtype::u32) {
      // Overrides are looked up without the suffix, so the seven characters of .weight come off
      // first.
      std::string base = t.name.ends_with(".weight") ? t.name.substr(0, t.name.size() - 7) : t.name;
      auto ov = m.bitsOverrides.find(base);
      if (ov != m.bitsOverrides.end() && ov->second.bits != 4)
        throw RepackError::configurationInvalid("unsupported vision quantization for " + t.name);
      e.quantSpec = QuantSpec{4};
    } else if (t.dtype != SourceTensor::Dtype::bf16) {
      throw RepackError::configurationInvalid("unsupported vision dtype for " + t.name);
    }
    e.executionPosition = static_cast<int64_t>(j);
    cursor = e.fileOffset + t.sizeBytes;
    plan.entries.push_back(std::move(e));
  }
  // The size ends at the last payload byte with no padding after it; gaps between tensors count
  // here but not in sourcePayloadBytes.
  plan.weightsFileSize = cursor;
  plan.sourcePayloadBytes = sum;
  return plan;
}

}  // namespace skerrow
