#pragma once
// A small loadable model for the loading tests: two Linear layers "a" and "b" (8 x 64) under
// the checkpoint's keys, an optional vision part loaded on demand, and the logits of the
// generation fake so that it can also generate.
#include "GenerationFakeModel.h"
#include "LoadFixtures.h"

#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "Tensor/nn/Linear.h"
#include "Tensor/nn/Quantize.h"

#include <functional>

namespace loadfixtures {

namespace nn = tensor::nn;

class VisionTower : public nn::Module {
public:
  VisionTower() : proj(std::make_shared<nn::Linear>(64, 8, false)) { registerModule("proj", proj); }
  const char* kind() const override { return "VisionTower"; }
  std::shared_ptr<nn::Module> proj;
};

/// What the on-demand vision object builds: a tree rooted like the model, so that checkpoint
/// names ("vision_tower.proj.weight") address it directly.
class VisionHolder : public nn::Module {
public:
  VisionHolder() : vision_tower(std::make_shared<VisionTower>()) { registerModule("vision_tower", vision_tower); }
  const char* kind() const override { return "VisionHolder"; }
  std::shared_ptr<VisionTower> vision_tower;
};

class LinearPairModel : public pellucor::testing::FakeLanguageModel, public pellucor::ModelComponentsProviding {
public:
  /// withVision: the tree has a "vision_tower" slot and an on-demand vision object.
  explicit LinearPairModel(bool withVision = false)
      : a(std::make_shared<nn::Linear>(64, 8, false)), b(std::make_shared<nn::Linear>(64, 8, false)),
        withVision(withVision) {
    registerModule("a", a);
    registerModule("b", b);
    if (withVision) {
      vision = std::make_shared<VisionTower>();
      registerModule("vision_tower", vision);
      visionComponent = std::make_shared<pellucor::OnDemandComponent<VisionHolder>>(
          pellucor::ModelComponent::vision(), [] { return std::make_shared<VisionHolder>(); });
    }
  }
  const char* kind() const override { return "LinearPairModel"; }

  std::vector<std::string> excludedCheckpointNamespaces() const override { return excluded; }
  pellucor::ModelCheckpoint prepareCheckpoint(pellucor::ModelCheckpoint checkpoint) const override {
    ++prepareCalls;
    if (prepareHook) return prepareHook(std::move(checkpoint));
    return LanguageModel::prepareCheckpoint(std::move(checkpoint));
  }
  void prepareInference() override {
    ++prepareInferenceCalls;
    if (failPrepareInference) throw std::runtime_error("tables unavailable");
  }

  std::map<pellucor::ModelComponent, std::vector<pellucor::CheckpointComponent>> modelComponents() const override {
    if (!withVision) return {};
    return {{pellucor::ModelComponent::vision(), pellucor::CheckpointComponent::modules({"vision_tower"})}};
  }
  std::vector<pellucor::OnDemandComponentPtr> onDemandComponents() const override {
    if (!visionComponent) return {};
    return {visionComponent};
  }

  std::shared_ptr<nn::Module> a, b;
  std::shared_ptr<VisionTower> vision;
  std::shared_ptr<pellucor::OnDemandComponent<VisionHolder>> visionComponent;
  bool withVision;
  std::vector<std::string> excluded;
  std::function<pellucor::ModelCheckpoint(pellucor::ModelCheckpoint)> prepareHook;
  bool failPrepareInference = false;
  mutable int prepareCalls = 0;
  int prepareInferenceCalls = 0;
};

/// Weights of one 8 x 64 Linear at `path`: plain (filled with `value`), or quantized with the
/// given settings (then "<path>.scales" is present).
inline void addLinear(std::map<std::string, tensor::Array>& weights, const std::string& path, float value = 0.5f,
                      std::optional<std::pair<int, int>> groupSizeAndBits = std::nullopt) {
  auto linear = std::make_shared<nn::Linear>(64, 8, false);
  linear->update(nn::ArrayMap{{"weight", tensor::full({8, 64}, tensor::Array(value))}});
  if (!groupSizeAndBits) {
    weights[path + ".weight"] = tensor::full({8, 64}, tensor::Array(value));
    return;
  }
  auto quantized = nn::quantizeSingle(*linear, groupSizeAndBits->first, groupSizeAndBits->second);
  for (auto& [name, array] : quantized->parameters()) weights[path + "." + name] = array;
}

/// A model directory holding "model.safetensors" with `weights` and a minimal "config.json".
inline std::filesystem::path writeModelDirectory(const std::string& name, const std::map<std::string, tensor::Array>& weights,
                                                 const std::string& config = R"({"model_type": "pair"})") {
  auto dir = scratchDirectory(name);
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights, {});
  writeText(dir / "config.json", config);
  return dir;
}

} // namespace loadfixtures
