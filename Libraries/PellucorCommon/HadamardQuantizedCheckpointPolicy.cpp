/*
 * Fits a model and its checkpoint to a manifest of rotated quantized layers. substituteModules()
 * replaces the listed leaf modules, and prepareWeights() checks and casts the weight map. Both
 * build their keys as pathPrefix + entry.path, so module paths and weight names must follow the
 * same scheme.
 */
#include "PellucorCommon/HadamardQuantizedCheckpointPolicy.h"

#include "PellucorCommon/CompiledTrace.h"
#include "PellucorCommon/HadamardQuantizedLayers.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"

#include <cstring>
#include <map>
#include <set>

namespace pellucor {

using tensor::Array;
using E = HadamardQuantizedCheckpointError;

HadamardQuantizedCheckpointPolicy::HadamardQuantizedCheckpointPolicy(HadamardQuantizedManifest m,
                                                                     const std::string& baseModelType,
                                                                     const std::string& tensorNamespace,
                                                                     std::string prefix)
    : manifest(std::move(m)), pathPrefix(std::move(prefix)) {
  // Validation comes first and may throw, so no policy object exists with a rejected manifest, and
  // the dtype is read only from an accepted one.
  manifest.validate(baseModelType, tensorNamespace);
  activationDType = manifest.activationDType();
}

void HadamardQuantizedCheckpointPolicy::substituteModules(tensor::nn::Module& model) const {
  std::map<std::string, tensor::nn::ModulePtr> leaves;
  for (const auto& [path, module] : model.leafModules()) leaves[path] = module;
  const tensor::QuantizationMode mode = manifest.quantization.mode();
  const int groupSize = int(manifest.quantization.groupSize), bits = int(manifest.quantization.bits);
  tensor::nn::NamedModules replacements;
  for (const auto& entry : manifest.modules) {
    const std::string key = pathPrefix + entry.path;
    auto it = leaves.find(key);
    if (it == leaves.end()) throw E::moduleNotFound(key);
    const tensor::nn::Module& leaf = *it->second;
    // The block size is tested before the remainder, so a zero never reaches the division. Width
    // 4096 with block 512 passes as 8 blocks; width 100 with block 64 leaves 36 and throws.
    // Throwing here also comes ahead of the SignedBlockHadamard constructor, which ends in
    // fatalError() for an invalid size.
    auto checkBlock = [&](int64_t width) {
      if (!SignedBlockHadamard::isValidBlockSize(entry.block) || width % entry.block != 0)
        throw E::unsupportedBlockSize(key, entry.block, width);
      return SignedBlockHadamard(entry.block);
    };
    // The kind string decides which static_cast is valid. It must also agree with the manifest's
    // flag: an embedding entry that points at a Linear is refused.
    if (entry.embedding && std::strcmp(leaf.kind(), "Embedding") == 0) {
      const auto& embedding = static_cast<const tensor::nn::Embedding&>(leaf);
      SignedBlockHadamard rotation = checkBlock(embedding.weight.shape(-1));
      replacements.emplace_back(key, std::make_shared<HadamardQuantizedEmbedding>(embedding, groupSize, bits, mode, rotation));
    } else if (!entry.embedding && std::strcmp(leaf.kind(), "Linear") == 0) {
      const auto& linear = static_cast<const tensor::nn::Linear&>(leaf);
      SignedBlockHadamard rotation = checkBlock(linear.inputDims());
      replacements.emplace_back(key, HadamardQuantizedLinear::replacing(linear, groupSize, bits, mode, rotation));
    } else {
      throw E::moduleNotSubstitutable(key, leaf.kind());
    }
  }
  // The model changes only here, after every entry has passed. Traces compiled over the old
  // modules must then be dropped, or they could go on running the replaced layers.
  model.updateModules(replacements);
  invalidateCompiledTraces(model);
}

tensor::nn::ArrayMap HadamardQuantizedCheckpointPolicy::prepareWeights(tensor::nn::ArrayMap weights) const {
  std::set<std::string> rotated;
  for (const auto& entry : manifest.modules) rotated.insert(pathPrefix + entry.path);
  // Sign check: every signs tensor present must hold only −1 and +1; one evaluation for all.
  std::vector<std::pair<std::string, Array>> signs;
  for (const auto& path : rotated)
    if (auto it = weights.find(path + ".signs"); it != weights.end()) signs.emplace_back(path, it->second);
  if (!signs.empty()) {
    std::vector<Array> checks;
    for (const auto& [path, s] : signs) checks.push_back(tensor::all(tensor::equal(tensor::abs(s), Array(1.0f))));
    Array together = tensor::all(tensor::stack(checks));
    // The combined result settles the normal case with one read. Only on failure are the single
    // checks read, to name the first bad path in the sorted order of the set.
    if (!together.item<bool>())
      for (size_t i = 0; i < signs.size(); ++i)
        if (!checks[i].item<bool>()) throw E::invalidSigns(signs[i].first);
  }
  // Without an activation dtype nothing is cast, but the sign check above has already run.
  if (!activationDType) return weights;
  for (auto& [name, array] : weights) {
    // Integer arrays, such as packed quantized weights, must keep their bits and are passed over.
    if (!tensor::isInexact(array.dtype()) || array.dtype() == *activationDType) continue;
    if (name.ends_with("A_log")) continue;
    size_t dot = name.rfind('.');
    // Cutting at the last dot gives the owning module: "layers.0.proj.scales" belongs to
    // "layers.0.proj". If that one is rotated, its scales, biases and signs keep their stored
    // dtype.
    if (rotated.count(dot == std::string::npos ? name : name.substr(0, dot))) continue;
    array = array.asType(*activationDType);
  }
  return weights;
}

ModelCheckpoint HadamardQuantizedCheckpointPolicy::prepare(ModelCheckpoint checkpoint) const {
  checkpoint.weights = prepareWeights(std::move(checkpoint.weights));
  return checkpoint;
}

} // namespace pellucor
