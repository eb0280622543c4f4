// The load's check of the resident tensors' lengths against what each family's runner reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "PackFixture.h"
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "StreamedRunnerFixture.h"

namespace skerrow::testing {
namespace {

Model load(const Pack& pack) {
  return Model::load(pack.dir, Device::systemDefault(), pack.arch, ExpertStreamingMode::pread(8), ExpertCachePolicy::lru,
                     ModelIntegrityPolicy::fullSha256);
}

ModelError loadError(const Pack& pack) {
  try {
    load(pack);
  } catch (const ModelError& e) {
    return e;
  }
  ADD_FAILURE() << "the pack loaded";
  return ModelError::notATarnelDirectory();
}

// The kernels read as much of a tensor as the configuration's shape gives, whatever its index
// entry says: a tensor stored short in the middle of the file would have its neighbour's bytes
// taken for its own, so the load refuses it. Each family's tiny pack loads as written.
TEST(ModelLoad, ResidentTensorsShorterThanTheModelReadsAreRefused) {
  using Writer = std::function<Pack(const std::string&)>;
  const Writer gemma = [](const std::string& d) { return writeTinyModel(d, 8).pack; };
  const Writer qwen = [](const std::string& d) { return writeTinyQwen(d).pack; };
  // Routers declared at 8 bits: one stored at 4 bits' length is short.
  const Writer gemma8 = [](const std::string& d) { return writeTinyModel(d, 8, {}, 8).pack; };
  const Writer qwen8 = [](const std::string& d) { return writeTinyQwen(d, 8, 8).pack; };
  const Writer flint = [](const std::string& d) { return writeTinyFlint(d).pack; };
  const Writer lfm = [](const std::string& d) { return writeTinyLfm(d).pack; };
  struct Case {
    const char* family;
    const Writer& write;
    std::string tensor;
    const char* part;  // "weights", "scales", "biases" or "values"
  } cases[] = {
      {"gemma4", gemma, "language_model.model.layers.0.self_attn.q_proj.weight", "weights"},
      {"gemma4", gemma, "language_model.model.layers.1.mlp.down_proj.weight", "scales"},
      {"gemma4", gemma, "language_model.model.layers.1.router.per_expert_scale", "values"},
      {"qwen36", qwen, "language_model.model.layers.0.linear_attn.conv1d.weight", "values"},
      {"qwen36", qwen, "language_model.model.layers.0.linear_attn.A_log", "values"},
      {"qwen36", qwen, "language_model.model.layers.0.mlp.shared_expert_gate.weight", "biases"},
      {"gemma4", gemma8, "language_model.model.layers.1.router.proj.weight", "weights"},
      {"qwen36", qwen8, "language_model.model.layers.0.mlp.gate.weight", "weights"},
      {"flint", flint, "model.layers.0.self_attn.o_proj.weight", "biases"},
      {"flint", flint, "model.layers.0.self_attn.softmax_offset", "values"},
      {"lfm2moe", lfm, "model.embed_tokens.weight", "scales"},
      {"lfm2moe", lfm, "model.layers.0.operator_norm.weight", "values"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tensor);
    const Pack pack = c.write(scratchDir());
    EXPECT_NO_THROW(load(pack)) << c.family;
    std::vector<WeightTensor> tensors = residentTensorsOf(pack.dir);
    auto it = std::find_if(tensors.begin(), tensors.end(), [&](const WeightTensor& t) { return t.name == c.tensor; });
    ASSERT_NE(it, tensors.end());
    ASSERT_NE(it + 1, tensors.end()) << "not in the middle of the file";
    const std::string part = c.part;
    std::string& bytes = part == "scales" ? it->scales : part == "biases" ? it->biases : it->weights;
    const size_t full = bytes.size();
    bytes.resize(full / 2 / 2 * 2);  // kept at an even length, the offsets after it even too
    replaceResidentFile(pack.dir, residentFileFromBytes(tensors));
    const ModelError e = loadError(pack);
    EXPECT_EQ(e.kind(), ModelError::Kind::indexCorrupt);
    EXPECT_EQ(std::string(e.what()), "resident index is corrupt: tensor " + c.tensor + " holds " +
                                         std::to_string(bytes.size()) + " bytes of " + part + " where the model reads " +
                                         std::to_string(full));
  }
}

}  // namespace
}  // namespace skerrow::testing
