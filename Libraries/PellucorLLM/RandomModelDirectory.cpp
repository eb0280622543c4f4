/*
 * Builds a module tree from a configuration, overwrites its parameters with seeded random values
 * and writes the result as a loadable model directory. The first overload only creates the model
 * and hands it to the second, which does the work. The order there matters: the random values go
 * into the module before it is quantized, and the sizes and the saved file are taken from the
 * module afterwards.
 */
#include "PellucorLLM/RandomModelDirectory.h"

#include "PellucorLLM/LLMTypeRegistry.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Quantize.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace pellucor {

namespace fs = std::filesystem;

int64_t writeRandomModelDirectory(const std::string& directory, const nlohmann::json& config,
                                  const RandomModelDirectoryOptions& options) {
  const std::string modelType = config.at("model_type").get<std::string>();
  auto model = LLMTypeRegistry::shared().createModel(config.dump(), modelType);
  return writeRandomModelDirectory(directory, config, *model, options);
}

int64_t writeRandomModelDirectory(const std::string& directory, const nlohmann::json& config,
                                  tensor::nn::Module& module, const RandomModelDirectoryOptions& options) {
  // The bit count selects the mode: 4 quantizes, 16 and 32 only choose a dtype, and a value such
  // as 12 is rejected before the module or the disk is touched.
  const bool quantized = options.bits >= 2 && options.bits <= 8;
  if (!quantized && options.bits != 16 && options.bits != 32)
    throw std::invalid_argument("Weights are written with 2 to 8 bits, or as bfloat16 (16) or float32 (32).");
  tensor::nn::Module* model = &module;

  // Random parameters, evaluated one at a time so float temporaries never pile up.
  tensor::random::seed(options.seed);
  const tensor::Dtype dtype = options.bits == 32 || (quantized && options.float32Base) ? tensor::float32 : tensor::bfloat16;
  tensor::nn::ArrayMap weights;
  for (const auto& [name, parameter] : model->parameters()) {
    // Shape and name together pick out the norms: a one-dimensional "bias" fails the name test and
    // is drawn from the normal distribution like a matrix.
    const bool norm = parameter.ndim() == 1 && name.ends_with("weight");
    tensor::Array value = norm ? tensor::ones(parameter.shape(), dtype)
                               : tensor::random::normal(parameter.shape(), tensor::float32, 0.0f, options.scale);
    if (norm && options.normScale > 0)
      value = tensor::add(value, tensor::random::normal(parameter.shape(), tensor::float32, 0.0f, options.normScale));
    // The noise is drawn in float32, so this cast brings every parameter to the chosen dtype.
    value = tensor::asType(value, dtype);
    tensor::eval({value});
    weights[name] = value;
  }
  // Quantization below reads the module's own weights, so they must be in place first; clearing
  // the map then drops its references to the full-size arrays.
  model->update(weights);
  weights.clear();
  if (quantized) tensor::nn::quantize(*model, options.groupSize, options.bits);
  if (quantized && options.float32Base) {
    // Only quantized layers yield these plural names; an ordinary ".bias" does not match and stays
    // as it is. The trip through float16 does the rounding, and the result is stored as float32
    // again.
    for (const auto& [name, parameter] : model->parameters())
      if (name.ends_with(".scales") || name.ends_with(".biases"))
        weights[name] = tensor::asType(tensor::asType(parameter, tensor::float16), tensor::float32);
    // The map holds scales and biases alone, so parameters missing from it are allowed, while an
    // unknown name or a changed shape is an error.
    model->update(weights, tensor::nn::Verify::noUnusedKeys | tensor::nn::Verify::shapeMismatch);
    weights.clear();
  }

  fs::create_directories(directory);
  nlohmann::json written = config;
  // Replaces a "quantization" entry the configuration may already have; the change is made to the
  // copy, not to the caller's object.
  if (quantized) written["quantization"] = {{"group_size", options.groupSize}, {"bits", options.bits}};
  std::ofstream(fs::path(directory) / "config.json") << written.dump(2);

  int64_t bytes = 0;
  auto parameters = model->parameters();
  // Counted after quantization, so packed weights, scales and biases are included but the
  // safetensors header is not.
  for (const auto& [name, array] : parameters) bytes += int64_t(array.nbytes());
  tensor::saveSafetensors((fs::path(directory) / "model.safetensors").string(), parameters, {{"format", "mlx"}});

  if (options.tokenizerDirectory) {
    for (const char* file : {"tokenizer.json", "tokenizer_config.json", "special_tokens_map.json",
                             "chat_template.jinja"}) {
      const fs::path source = fs::path(*options.tokenizerDirectory) / file;
      // Companion files the source lacks are skipped, and copies left by an earlier run are
      // replaced.
      if (fs::exists(source)) fs::copy_file(source, fs::path(directory) / file, fs::copy_options::overwrite_existing);
    }
  }
  return bytes;
}

} // namespace pellucor
