/*
 * Declares plain records whose defaults describe a valid identity, while the rules that join their
 * fields are applied only when a codec or the structural validator runs. The manifest describes
 * the two payload files and the tensor regions in one of them; the receipt records a finished
 * installation with digests that cover the manifest too. Callers fill a record and encode it, or
 * decode text and get a record that has been validated.
 */
#pragma once
// The vision companion of a Gemma 4 text pack: constants, manifest and receipt records with
// their codecs and validation, directory listing helpers and the use-lock path.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SkerrowFormat/TarnelFormat.h"
#include "SkerrowFormat/TarnelManifest.h"

namespace skerrow {

struct TarnelVisionFormatV1 {
  static constexpr const char* magic = "TARNEL-VISION";
  static constexpr const char* artifactKind = "gemma4_vision_companion";
  static constexpr int64_t versionMajor = 1;
  static constexpr int64_t versionMinor = 0;
  // Every tensor offset must be a multiple of this, so the second of two small tensors starts at
  // 16384 at the earliest.
  static constexpr uint64_t alignmentBytes = 16384;
  // 4 * 1024 * 1024 bytes, applied to the manifest and the receipt, both when reading and when
  // writing.
  static constexpr uint64_t metadataMaxBytes = 4194304;
  static constexpr const char* manifestFile = "manifest.json";
  static constexpr const char* weightsFile = "vision_weights.bin";
  static constexpr const char* processorFile = "processor_config.json";
  static constexpr const char* receiptFile = "verified-install.json";

  static bool isSidecarEntry(const std::string& name);
  static std::string entryDifference(const std::set<std::string>& expected, const std::set<std::string>& actual);
};

enum class TarnelVisionDTypeV1 { u32, bf16 };
std::optional<TarnelVisionDTypeV1> tarnelVisionDTypeFromText(const std::string& text);
const char* tarnelVisionDTypeText(TarnelVisionDTypeV1 dtype);

// The defaults are the one combination the validator accepts, compared through operator==.
struct TarnelVisionQuantizationV1 {
  int64_t weightBits = 4;
  std::string scheme = "affine", scaleType = "bf16", biasType = "bf16";
  int64_t groupSize = 64;
  bool operator==(const TarnelVisionQuantizationV1&) const = default;
};

// One contiguous piece of the weights file. The shape counts stored elements, so its product times
// 4 for u32, or 2 for bf16, must equal size.
struct TarnelVisionTensorRegionV1 {
  std::string name;
  int64_t executionPosition = 0;
  std::string file = TarnelVisionFormatV1::weightsFile;
  uint64_t offset = 0, size = 0;
  std::vector<uint64_t> shape;
  TarnelVisionDTypeV1 dtype = TarnelVisionDTypeV1::bf16;
  // Set exactly for u32 tensors; validation fails otherwise.
  std::optional<TarnelVisionQuantizationV1> quantization;
  bool operator==(const TarnelVisionTensorRegionV1&) const = default;
};

struct TarnelVisionManifestV1 {
  std::string magic = TarnelVisionFormatV1::magic;
  std::string artifactKind = TarnelVisionFormatV1::artifactKind;
  int64_t versionMajor = 1, versionMinor = 0;
  std::string modelID, sourceRevision, sourceIndexSha256, processorConfigSha256, compatibleTextSourceSnapshotHash,
      compatibleTextManifestSha256;
  // Keyed by bare file name, with exactly the weights and the processor file as keys.
  std::map<std::string, TarnelManifestFileV1> files;
  // The order matters: it must agree with executionPosition and with rising offsets.
  std::vector<TarnelVisionTensorRegionV1> tensors;
  bool operator==(const TarnelVisionManifestV1&) const = default;
};

struct TarnelVisionStructuralValidator {
  static void validate(const TarnelVisionManifestV1& manifest);
};

struct TarnelVisionManifestCodec {
  static TarnelVisionManifestV1 decode(const std::string& data);
  static std::string encode(const TarnelVisionManifestV1& manifest);
};

struct TarnelVisionReceiptV1 {
  int64_t schemaVersion = 1;
  std::string artifactKind = TarnelVisionFormatV1::artifactKind;
  std::string manifestSha256, companionDirectoryPath, compatibleTextManifestSha256, sourceRepoID, sourceRevision,
      verificationTimestamp, toolVersion;
  // Three keys here: the manifest file and the two payload files.
  std::map<std::string, TarnelManifestFileV1> files;
  bool operator==(const TarnelVisionReceiptV1&) const = default;
};

struct TarnelVisionReceiptCodec {
  static TarnelVisionReceiptV1 decode(const std::string& data);
  static std::string encode(const TarnelVisionReceiptV1& receipt);
};

struct TarnelVisionLockPathsV1 {
  /// "." + name + ".use.lock" in the real directory behind the companion's parent.
  static std::string useLockURL(const std::string& companionDirectory);
};

/// "." and ".." removed textually, redundant and trailing "/" dropped; relative paths are taken
/// from the current directory.
std::string tarnelStandardizePath(const std::string& path);

}  // namespace skerrow
