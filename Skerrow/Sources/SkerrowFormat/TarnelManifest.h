/*
 * Plain value types that mirror the JSON tree of the manifest, and a codec of static functions
 * that keeps no state. The records check nothing themselves, so a record built by hand can hold
 * any values until validate or encode has seen it. Memberwise equality lets two manifests be
 * compared whole, with an absent optional differing from one set to false or 0.
 */
#pragma once
// manifest.json of a Tarnel text pack: the record tree, its JSON codec and its validation.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "SkerrowFormat/TarnelFormat.h"

namespace skerrow {

struct TarnelManifestFileV1 {
  uint64_t size = 0;
  // Must be 64 hexadecimal characters in either case. Equality compares the text, so two spellings
  // of one digest that differ in case are unequal.
  std::string sha256;
  bool operator==(const TarnelManifestFileV1&) const = default;
};

struct TarnelManifestArchV1 {
  int64_t hiddenSize = 0, ffnIntermediate = 0, moeIntermediateSize = 0, numHeads = 0, numKVHeads = 0,
          numFullKVHeads = 0, headDim = 0, fullHeadDim = 0, vocabSize = 0, slidingWindow = 0;
  double finalLogitSoftcap = 0, ropeTheta = 0, fullRopeTheta = 0, partialRotaryFactor = 0;
  int64_t numLayers = 0, numExperts = 0, topKExperts = 0;
  bool tieWordEmbeddings = false, attentionKEqV = false;
  std::string hiddenActivation;
  // One code from 0 to 3 per layer; its length must equal numLayers of this struct.
  std::vector<int64_t> fullAttentionLayerMask;
  std::optional<std::string> family;
  std::optional<bool> attnOutputGate;
  std::optional<double> attentionScale;
  std::optional<bool> embeddingScaledBySqrtHidden, routerScaled, ffnSandwichNorms, sharedExpertGated, ropeNeoxSubdim;
  std::optional<int64_t> linearNumKHeads, linearNumVHeads, linearKeyHeadDim, linearValueHeadDim, linearConvKernelSize;
  bool operator==(const TarnelManifestArchV1&) const = default;
};

struct TarnelManifestQuantSlotV1 {
  int64_t weightBits = 0;
  std::string scheme, scaleType, biasType;
  int64_t groupSize = 0;
  bool operator==(const TarnelManifestQuantSlotV1&) const = default;
};

struct TarnelManifestQuantV1 {
  TarnelManifestQuantSlotV1 embedding, attention, router, sharedExpert, routedExpert;
  bool operator==(const TarnelManifestQuantV1&) const = default;
};

struct TarnelManifestV1 {
  std::string magic = TarnelFormatV1::magic;
  int64_t versionMajor = TarnelFormatV1::versionMajor;
  int64_t versionMinor = TarnelFormatV1::versionMinor;
  std::map<std::string, bool> flags;
  std::string modelID;
  std::optional<std::string> sourceSnapshotHash;
  TarnelManifestArchV1 arch;
  std::optional<TarnelManifestQuantV1> quant;
  // Keyed by relative path as written in the manifest.
  std::map<std::string, TarnelManifestFileV1> files;
  int64_t expertsPerLayer = 0;
  int64_t numLayers = 0;
  // Bytes from one expert blob to the next; a non-zero multiple of alignmentBytes.
  uint64_t expertStride = 0;
  std::optional<int64_t> bitWidthOverridesHonored;
  bool operator==(const TarnelManifestV1&) const = default;
};

struct TarnelManifestCodec {
  // Checks JSON structure and types only; decode adds the value rules.
  static TarnelManifestV1 decodeUnchecked(const std::string& data);
  /// decodeUnchecked of a JSON text that is already parsed: the same rules and errors.
  static TarnelManifestV1 decodeParsed(const nlohmann::json& root);
  // Returns normally when the record is valid and throws TarnelFormatError otherwise.
  static void validate(const TarnelManifestV1& manifest);
  static TarnelManifestV1 decode(const std::string& data);
  static std::string encode(const TarnelManifestV1& manifest);
};

}  // namespace skerrow
