#include "PellucorVLM/Models/Gemma4Processor.h"

#include "PellucorCommon/Loading/DecodingError.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace pellucor {

namespace {

using nlohmann::json;

/// The value of `key` at the top level, else in "image_processor"; nullptr when neither has it.
const json* lookup(const json& root, const char* key, std::string& path) {
  if (auto it = root.find(key); it != root.end() && !it->is_null()) {
    path = key;
    return &*it;
  }
  if (auto nested = root.find("image_processor"); nested != root.end() && nested->is_object())
    if (auto it = nested->find(key); it != nested->end() && !it->is_null()) {
      path = std::string("image_processor.") + key;
      return &*it;
    }
  return nullptr;
}

int64_t integer(const json& root, const char* key, int64_t fallback) {
  std::string path;
  const json* value = lookup(root, key, path);
  if (!value) return fallback;
  if (!value->is_number_integer()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected an integer.");
  return value->get<int64_t>();
}

} // namespace

Gemma4ProcessorConfiguration Gemma4ProcessorConfiguration::decode(const json& root) {
  if (!root.is_object()) throw DecodingError(DecodingError::Kind::typeMismatch, "", "Expected a configuration object.");
  if (auto nested = root.find("image_processor"); nested != root.end() && !nested->is_null() && !nested->is_object())
    throw DecodingError(DecodingError::Kind::typeMismatch, "image_processor", "Expected an object.");
  Gemma4ProcessorConfiguration c;
  auto cls = root.find("processor_class");
  if (cls == root.end() || cls->is_null())
    throw DecodingError(DecodingError::Kind::keyNotFound, "processor_class", "Missing required key.");
  if (!cls->is_string()) throw DecodingError(DecodingError::Kind::typeMismatch, "processor_class", "Expected a string.");
  c.processorClass = cls->get<std::string>();
  std::string path;
  if (const json* normalize = lookup(root, "do_normalize", path)) {
    if (!normalize->is_boolean()) throw DecodingError(DecodingError::Kind::typeMismatch, path, "Expected a boolean.");
    c.doNormalize = normalize->get<bool>();
  }
  c.maxSoftTokens = integer(root, "max_soft_tokens", 280);
  c.patchSize = integer(root, "patch_size", 16);
  c.poolingKernelSize = integer(root, "pooling_kernel_size", 3);
  return c;
}

MediaSize Gemma4ProcessorConfiguration::aspectPreservingTargetSize(MediaSize size, int64_t maxSoftTokens, int64_t patchSize,
                                                                   int64_t poolingKernelSize) {
  const int64_t unit = patchSize * poolingKernelSize;
  const double budget = double(maxSoftTokens) * double(poolingKernelSize * poolingKernelSize) * double(patchSize * patchSize);
  const double scale = std::sqrt(budget / std::max(size.width * size.height, 1.0));
  // Bounded before the conversion: a degenerate size must not overflow the integer sides.
  auto units = [](double v) { return int64_t(std::clamp(std::floor(v), 0.0, 1e9)); };
  int64_t heightUnits = units(size.height * scale / double(unit));
  int64_t widthUnits = units(size.width * scale / double(unit));
  const int64_t upper = std::max<int64_t>(maxSoftTokens, 1);
  if (heightUnits == 0) {
    widthUnits = std::clamp<int64_t>(units(size.width / std::max(size.height, 1.0)), 1, upper);
    heightUnits = 1;
  } else if (widthUnits == 0) {
    heightUnits = std::clamp<int64_t>(units(size.height / std::max(size.width, 1.0)), 1, upper);
    widthUnits = 1;
  }
  return {double(widthUnits * unit), double(heightUnits * unit)};
}

int64_t Gemma4ProcessorConfiguration::softTokenCount(int64_t height, int64_t width) const {
  return (height / patchSize) * (width / patchSize) / (poolingKernelSize * poolingKernelSize);
}

} // namespace pellucor
