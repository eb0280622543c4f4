#pragma once
// A tiny .tarnel text pack written by the tests with the format module's writers: two layers of
// four experts at a 16 KiB stride, a handful of resident tensors and, optionally, the install
// receipt written by the repacker's receipt writer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Skerrow/Infrastructure/ModelIO/ArchConfig.h"
#include "SkerrowFormat/TarnelManifest.h"

namespace skerrow::testing {

struct PackSpec {
  int64_t layers = 2, experts = 4;
  uint64_t stride = 16384;
  /// Physical rank of expert e is experts − 1 − e, so the offset table matters.
  bool reversedRanks = true;
  bool writeReceipt = true;
  /// Called on the manifest before it is written (the digests of the files are already in it).
  std::function<void(TarnelManifestV1&)> editManifest;
};

struct ResidentTensor {
  std::string name;
  uint8_t dtype = 0;
  uint64_t size = 0, scaleSize = 0, biasSize = 0;
};

struct Pack {
  std::string dir;
  ArchConfig arch;
  std::vector<ResidentTensor> tensors;
  std::string manifestBytes;
};

/// A resident tensor with its own bytes (weights, and scales and biases when quantized).
struct WeightTensor {
  std::string name;
  uint8_t dtype = 0;
  std::string weights, scales, biases;
};
/// The model_weights.bin of these tensors, in order.
std::string residentFileFromBytes(const std::vector<WeightTensor>& tensors);
/// The tensors of the model_weights.bin in `dir`, in the order of its index.
std::vector<WeightTensor> residentTensorsOf(const std::string& dir);
/// Writes `file` as the model_weights.bin of the pack in `dir` and names it in the manifest.
void replaceResidentFile(const std::string& dir, const std::string& file);
/// Writes the manifest (and receipt) of `pack.dir` over `files` (relative paths to bytes), which
/// are written first; `pack.arch` gives the architecture and the expert counts.
void finishPack(Pack& pack, const std::map<std::string, std::string>& files, const PackSpec& setup);

/// A scratch directory for the current test, empty.
std::string scratchDir();
/// The non-production architecture the tiny pack is made for (gemma4 family).
ArchConfig tinyArch(int64_t layers = 2, int64_t experts = 4);
/// Byte i of expert `expert` of `layer` as written to its layer file.
uint8_t expertByte(int64_t layer, int64_t expert, uint64_t i);
/// Byte i of the resident tensor region named `part` ("w", "s", "b") of `name`.
uint8_t residentByte(const std::string& name, const char* part, uint64_t i);
Pack writePack(const std::string& dir, const PackSpec& setup = {});
std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);
void flipByte(const std::string& path, uint64_t offset);
std::string sha256Hex(const std::string& bytes);

}  // namespace skerrow::testing
