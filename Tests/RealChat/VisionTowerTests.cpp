// SmolVLM-256M-Instruct's vision tower (SigLIP) from the hub cache in our own 8-bit and 4-bit
// conversions, against the same tower in float32 over the weights dequantized from them.
#include "RealModels.h"

#include "PellucorVLM/Models/Idefics3.h"
#include "PellucorVLM/Models/SigLIP.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/Ops.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/nn/Linear.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace fs = std::filesystem;
using tensor::Array;
namespace tn = tensor::nn;

namespace {

const char* kRepo = "HuggingFaceTB/SmolVLM-256M-Instruct";
const char* kRevision = "d039ab0d4b9311b617e8ffec1d06c8464364aeb3";

pellucor::siglip::SigLipVisionModel& towerOf(pellucor::ModelContext& context) {
  return *dynamic_cast<pellucor::Idefics3&>(*context.model).visionModel;
}

/// Replaces every quantized layer of the tower by a float layer of its dequantized weight, in
/// `type` (and, for float32, every other weight widened too).
void dequantizeTower(pellucor::siglip::SigLipVisionModel& tower, tensor::Dtype type) {
  tn::NamedModules layers;
  for (auto& [path, module] : tower.leafModules())
    if (auto* q = dynamic_cast<tn::QuantizedLinear*>(module.get()))
      layers.emplace_back(path, std::make_shared<tn::Linear>(tensor::asType(q->dequantizedWeight(), type),
                                                             q->bias.valid() ? tensor::asType(q->bias, type) : Array()));
  tower.updateModules(layers);
  if (type != tensor::float32) return;
  tn::ArrayMap weights = tower.parameters();
  for (auto& [key, value] : weights)
    if (tensor::isFloating(value.dtype())) value = tensor::asType(value, tensor::float32);
  tower.update(weights);
}

double relativeError(const Array& y, const std::vector<float>& reference) {
  const std::vector<float> got = tensor::asType(y, tensor::float32).toVector<float>();
  double error = 0, norm = 0;
  for (size_t i = 0; i < got.size(); ++i)
    error += std::pow(double(got[i]) - reference[i], 2), norm += double(reference[i]) * reference[i];
  return std::sqrt(error / norm);
}

struct PathGuard {
  ~PathGuard() {
    tensor::setKernelIsa(tensor::Isa::avx512);
    tensor::qk::setByteDotProducts(true);
  }
};

} // namespace

// A picture of blocks of colour with noise through the tower of each conversion on every kernel
// path with prompt products over bytes or bfloat16: the tower's output may be at most a quarter
// further from the float32 tower's than the tower in bfloat16 arithmetic over the same
// dequantized weights is (transformers' own arithmetic for the model). One input byte an element
// in every product left it 2.7 times as far (0.13 against 0.049), and moved the picture
// conversation's answers by a third of a logit.
TEST(VisionTower, AQuantizedTowerStaysAsNearTheFloatTowerAsSixteenBitArithmetic) {
  PathGuard guard;
  const fs::path snapshot = realchat::fetchModel(kRepo, kRevision);
  struct Path {
    tensor::Isa isa;
    bool dotProducts;
    const char* name;
  };
  std::vector<Path> paths;
  if (tensor::cpuFeatures().avx2)
    paths.insert(paths.end(), {{tensor::Isa::avx2, true, "avx2"}, {tensor::Isa::avx2, false, "avx2 without VNNI"}});
  if (tensor::cpuFeatures().avx512)
    paths.insert(paths.end(), {{tensor::Isa::avx512, true, "avx512"}, {tensor::Isa::avx512, false, "avx512 without VNNI"}});
  for (int bits : {8, 4}) {
    const fs::path folder = realchat::quantizedCopy(
        snapshot, fs::path(BRINDLE_BINARY_DIR) / "real-chat" / ("tower-q" + std::to_string(bits) + "-" + std::to_string(::getpid())),
        bits);
    struct Removed {
      fs::path folder;
      ~Removed() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
      }
    } removed{folder};
    pellucor::ModelContext ours = realchat::loadModel(folder), wide = realchat::loadModel(folder),
                           sixteen = realchat::loadModel(folder);
    dequantizeTower(towerOf(wide), tensor::float32);
    dequantizeTower(towerOf(sixteen), tensor::bfloat16);
    const int64_t side = towerOf(ours).config.imageSize;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.15f, 0.15f);
    std::vector<float> pixels(size_t(side * side * 3));
    for (int64_t i = 0; i < side; ++i)
      for (int64_t j = 0; j < side; ++j)
        for (int64_t c = 0; c < 3; ++c)
          pixels[size_t((i * side + j) * 3 + c)] =
              std::clamp(float((i / 64 + j / 48 + c) % 3 - 1) * 0.8f + noise(rng), -1.f, 1.f);
    const Array picture(pixels, {1, side, side, 3});
    const Array half = tensor::asType(picture, tensor::bfloat16);
    const std::vector<float> reference = towerOf(wide)(picture).toVector<float>();
    const double own = relativeError(towerOf(sixteen)(half), reference);
    for (const Path& path : paths) {
      tensor::setKernelIsa(path.isa);
      tensor::qk::setByteDotProducts(path.dotProducts);
      const double error = relativeError(towerOf(ours)(half), reference);
      EXPECT_LE(error, 1.25 * own) << bits << " bits, " << path.name << ": the tower's output is " << error
                                   << " from the float32 tower's; in bfloat16 arithmetic " << own;
    }
  }
}
