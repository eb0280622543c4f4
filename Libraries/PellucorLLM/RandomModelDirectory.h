#pragma once
// Writes a model directory in the hub layout with random weights: config.json, the weights as
// one safetensors file (bfloat16, float32, or affine-quantized with the quantization entry in
// config.json) and the tokenizer files of another directory. The module tree comes from the
// model-type table, so any supported configuration works. For tests and measurements.
#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace tensor::nn {
class Module;
}

namespace pellucor {

struct RandomModelDirectoryOptions {
  /// 16: bfloat16, 32: float32, 2 to 8: affine quantization of every layer whose shape allows it.
  int bits = 16;
  int groupSize = 64;
  /// Standard deviation of the matrices.
  float scale = 0.02f;
  /// Norm weights (one-dimensional "weight" parameters) are 1 plus noise of this deviation;
  /// 0 gives ones.
  float normScale = 0.0f;
  /// Quantized checkpoints only: quantize float32 weights, keep the unquantized ones in float32
  /// and round the scales and biases to values half precision holds exactly, so formats with
  /// half-precision block scales can store the very same numbers. Otherwise everything starts
  /// as bfloat16.
  bool float32Base = false;
  uint64_t seed = 0;
  /// Tokenizer files ("tokenizer.json", "tokenizer_config.json" and their companions) copied
  /// from here when given.
  std::optional<std::string> tokenizerDirectory;
};

/// Returns the number of bytes of weights written. Throws for an unsupported model type, an
/// unwritable directory or a bit count outside the list above.
int64_t writeRandomModelDirectory(const std::string& directory, const nlohmann::json& config,
                                  const RandomModelDirectoryOptions& options = {});

/// The same for a model built elsewhere from `config` (say by the vision-language type table);
/// its parameters are replaced by the random ones.
int64_t writeRandomModelDirectory(const std::string& directory, const nlohmann::json& config,
                                  tensor::nn::Module& model, const RandomModelDirectoryOptions& options = {});

} // namespace pellucor
