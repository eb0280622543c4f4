// Rotated quantized checkpoints: the signed block Hadamard rotation, the rotated layers against
// the unrotated float product, module substitution, the sign check, the dtype policy and the
// manifest's validation texts.
#include "PellucorCommon/HadamardQuantizedCheckpointPolicy.h"
#include "PellucorCommon/HadamardQuantizedLayers.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pellucor {
namespace {

using tensor::Array;
using nlohmann::json;
using E = HadamardQuantizedCheckpointError;

// Both sides go to float32 first, so results of different dtypes can be compared. The return value
// is the single worst element error, not an average.
float maxDiff(const Array& a, const Array& b) {
  return tensor::max(tensor::abs(tensor::subtract(a.asType(tensor::float32), b.asType(tensor::float32)))).item<float>();
}

// Bernoulli draws are 0 or 1, and 2b - 1 turns them into -1 or +1, the two values a sign vector
// may hold. The draw uses the global generator, so the tests seed it first to stay repeatable.
Array randomSigns(int64_t n) {
  return tensor::subtract(tensor::multiply(tensor::random::bernoulli(Array(0.5f), tensor::Shape{n}).asType(tensor::float32),
                                           Array(2.0f)),
                          Array(1.0f));
}

// Smallest model with one embedding and two linear layers to substitute. The registered names, not
// the member names, form the module paths: embed is reached as embed_tokens. The tests read the
// members after substitution, so a replacement has to show through these pointers and not just in
// the registered tree.
class Tiny : public tensor::nn::Module {
public:
  Tiny() {
    embed = std::make_shared<tensor::nn::Embedding>(32, 64);
    proj = std::make_shared<tensor::nn::Linear>(64, 16, false);
    other = std::make_shared<tensor::nn::Linear>(64, 8, false);
    registerModule("embed_tokens", embed);
    registerModule("proj", proj);
    registerModule("other", other);
  }
  std::shared_ptr<tensor::nn::Embedding> embed;
  std::shared_ptr<tensor::nn::Linear> proj, other;
};

// Puts Tiny one level down, so the manifest path proj only resolves after the policy adds its
// prefix: language_model. + proj gives language_model.proj.
class Wrapper : public tensor::nn::Module {
public:
  Wrapper() : inner(std::make_shared<Tiny>()) { registerModule("language_model", inner); }
  std::shared_ptr<Tiny> inner;
};

// Leaving dtype out means the module declares no activation dtype, which is different from
// declaring a default one.
HadamardQuantizedModule mod(std::string path, int64_t block, bool embedding = false,
                            std::optional<std::string> dtype = std::nullopt) {
  return {std::move(path), block, embedding, std::move(dtype)};
}

// The model type and namespace here must equal the strings the tests hand to the policy. With 8
// bits, a row of 64 weights packs into 64 * 8 / 32 = 16 uint32 words and has 64 / 32 = 2
// quantization groups.
HadamardQuantizedManifest manifest(std::vector<HadamardQuantizedModule> modules) {
  HadamardQuantizedManifest m;
  m.baseModelType = "qwen3_5";
  m.tensorNamespace = "vlm-qwen3_5";
  m.modules = std::move(modules);
  m.quantization = BaseConfiguration::Quantization(32, 8);
  return m;
}

TEST(HadamardQuantized, RotationIsOrthonormalAndInvertible) {
  tensor::random::seed(21);
  // Width 64 with block 16 gives four independent blocks, so the test covers more than a single
  // transform across the whole row.
  SignedBlockHadamard rotation(16);
  Array x = tensor::random::normal({3, 64});
  Array signs = randomSigns(64);
  Array y = rotation.forward(x, signs);
  EXPECT_LT(maxDiff(rotation.inverse(y, signs), x), 1e-5f);
  // An orthonormal rotation keeps each row's length. A missing 1/sqrt(block) factor would scale
  // the norms by 4 here.
  EXPECT_LT(maxDiff(tensor::norm(y, {-1}), tensor::norm(x, {-1})), 1e-4f);
  EXPECT_TRUE(SignedBlockHadamard::isValidBlockSize(128));
  // 96 is 3 * 32, a multiple of a valid size but not a power of two, and zero must be refused as
  // well.
  EXPECT_FALSE(SignedBlockHadamard::isValidBlockSize(96));
  EXPECT_FALSE(SignedBlockHadamard::isValidBlockSize(0));
}

TEST(HadamardQuantized, RotatedQuantizedProductIsCloseToTheFloatProduct) {
  tensor::random::seed(22);
  SignedBlockHadamard rotation(32);
  Array w = tensor::multiply(tensor::random::normal({16, 64}), Array(0.2f));
  Array signs = randomSigns(64);
  // The checkpoint stores W rotated the same way as the inputs: (x·R)·(W·R)ᵀ = x·Wᵀ.
  Array rotatedW = rotation.forward(w, signs);
  // Quantization comes after the rotation, so the rounding error arises in the rotated basis.
  // Swapping the two steps would not model the stored weights.
  tensor::QuantizedWeight q = tensor::quantize(rotatedW, 32, 8);
  HadamardQuantizedLinear layer(q.weight, Array(), q.scales, *q.biases, signs, 32, 8, tensor::QuantizationMode::affine,
                                rotation);
  Array x = tensor::random::normal({4, 64});
  Array expected = tensor::matmul(x, tensor::transpose(w));
  // Dividing by the largest expected entry makes the bound relative: 0.02 allows 2% of the peak
  // for 8-bit rounding, whatever the size of the random products.
  float scale = tensor::max(tensor::abs(expected)).item<float>();
  EXPECT_LT(maxDiff(layer(x), expected) / scale, 0.02f);
  // Exactly the plain quantized product of the rotated input.
  tensor::nn::QuantizedLinear plain(q.weight, q.scales, *q.biases, Array(), 32, 8);
  // Both sides use the same packed weights, so the quantization error cancels and the bound can be
  // far tighter than the 2% above. What remains is whether the layer rotates its input exactly
  // once.
  EXPECT_LT(maxDiff(layer(x), plain(rotation.forward(x, signs))), 1e-5f);

  // The embedding: rows come back unrotated, and as a tied head it rotates its input.
  tensor::nn::Embedding table(tensor::multiply(tensor::random::normal({32, 64}), Array(0.2f)));
  // The layer is built from the float table without signs. They arrive through the update below,
  // as they would from a checkpoint, and have to be in place before the first lookup.
  HadamardQuantizedEmbedding embedding(table, 32, 8, tensor::QuantizationMode::affine, rotation);
  // noUnusedKeys makes the update fail if the layer has no parameter named signs, so a renamed
  // parameter cannot pass silently.
  embedding.update(tensor::nn::ArrayMap{{"signs", signs}}, tensor::nn::Verify::noUnusedKeys);
  Array ids(std::vector<int32_t>{3, 7}, {2});
  Array rows = embedding(ids);
  EXPECT_EQ(rows.shape(), (tensor::Shape{2, 64}));
  // The table was never rotated here, so its quantized rows stand in for already rotated ones. The
  // lookup undoes a rotation on them, and rotating the result forward must give back the plain
  // quantized lookup.
  EXPECT_LT(maxDiff(rotation.forward(rows, signs),
                    tensor::nn::QuantizedEmbedding(table.weight, 32, 8)(ids)), 1e-4f);
}

TEST(HadamardQuantized, SubstitutionReplacesListedModulesOrNothing) {
  // Block 64 on the embedding spans its full width, the largest block that fits, while proj is
  // split into two blocks of 32.
  HadamardQuantizedCheckpointPolicy policy(
      manifest({mod("proj", 32, false, "bfloat16"), mod("embed_tokens", 64, true)}), "qwen3_5",
      "vlm-qwen3_5", "language_model.");
  auto model = std::make_shared<Wrapper>();
  policy.substituteModules(*model);
  EXPECT_STREQ(model->inner->proj->kind(), "HadamardQuantizedLinear");
  EXPECT_STREQ(model->inner->embed->kind(), "HadamardQuantizedEmbedding");
  EXPECT_STREQ(model->inner->other->kind(), "Linear");
  auto params = model->parameters();
  // There is one sign per input feature (64), not per output. The packed weight keeps 16 output
  // rows of 16 words each, as 64 values of 8 bits fill 16 uint32 words.
  EXPECT_EQ(params.at("language_model.proj.signs").shape(), (tensor::Shape{64}));
  EXPECT_EQ(params.at("language_model.proj.weight").shape(), (tensor::Shape{16, 16}));

  struct Bad {
    std::vector<HadamardQuantizedModule> modules;
    E expected;
  };
  // In the first row proj is valid and comes before the missing module, so replacing modules while
  // still checking would leave proj changed. Block 96 is no power of two; 128 is one, but does not
  // fit into a width of 64. The last row claims an embedding where the model has a linear layer.
  const Bad bad[] = {
      {{mod("proj", 32), mod("missing", 32)}, E::moduleNotFound("language_model.missing")},
      {{mod("proj", 96)}, E::unsupportedBlockSize("language_model.proj", 96, 64)},
      {{mod("proj", 128)}, E::unsupportedBlockSize("language_model.proj", 128, 64)},
      {{mod("proj", 32, true)}, E::moduleNotSubstitutable("language_model.proj", "Linear")},
  };
  for (const auto& c : bad) {
    // A new model per row keeps one row's outcome from affecting the next.
    auto fresh = std::make_shared<Wrapper>();
    HadamardQuantizedCheckpointPolicy p(manifest(c.modules), "qwen3_5", "vlm-qwen3_5", "language_model.");
    try {
      p.substituteModules(*fresh);
      ADD_FAILURE() << "no error for " << c.expected.what();
    } catch (const E& e) {
      EXPECT_EQ(e, c.expected) << e.what();
    }
    EXPECT_STREQ(fresh->inner->proj->kind(), "Linear"); // nothing was replaced
  }
  // An already rotated (derived) layer is not substituted again.
  auto twice = std::make_shared<Wrapper>();
  // The first call succeeds and the second meets its result. The error names proj because it is
  // listed first in the manifest.
  policy.substituteModules(*twice);
  try {
    policy.substituteModules(*twice);
    ADD_FAILURE();
  } catch (const E& e) {
    EXPECT_EQ(e, E::moduleNotSubstitutable("language_model.proj", "HadamardQuantizedLinear"));
  }
}

TEST(HadamardQuantized, PrepareChecksSignsAndCastsTheRest) {
  // Only proj declares a dtype, and that one declaration sets the cast target for the tensors
  // outside the rotated modules, such as the norm weight.
  HadamardQuantizedCheckpointPolicy policy(manifest({mod("proj", 32, false, "bfloat16"), mod("other", 32)}), "qwen3_5",
                                           "vlm-qwen3_5", "language_model.");
  // The shapes do not match Tiny: the signs have 4 entries, not 64. That is fine because
  // prepareWeights is given only this map and no model.
  tensor::nn::ArrayMap weights{
      {"language_model.proj.signs", Array(std::vector<float>{1, -1, 1, 1}, {4})},
      {"language_model.proj.scales", tensor::ones({4, 2}, tensor::float16)},
      {"language_model.norm.weight", tensor::ones({4})},
      {"language_model.linear_attn.A_log", tensor::ones({4})},
      {"language_model.proj.weight", tensor::zeros({4, 1}, tensor::uint32)},
  };
  auto out = policy.prepareWeights(weights);
  // Of these five tensors only the norm weight is cast. A_log stays float32, the scales and signs
  // of the rotated module keep their stored dtypes, and the packed uint32 words must not be
  // converted as if they were numbers.
  EXPECT_EQ(out.at("language_model.norm.weight").dtype(), tensor::bfloat16);
  EXPECT_EQ(out.at("language_model.linear_attn.A_log").dtype(), tensor::float32);
  EXPECT_EQ(out.at("language_model.proj.scales").dtype(), tensor::float16);
  EXPECT_EQ(out.at("language_model.proj.signs").dtype(), tensor::float32);
  EXPECT_EQ(out.at("language_model.proj.weight").dtype(), tensor::uint32);

  // The call above passed although the manifest lists other and the map had no signs for it, so
  // the check covers the signs that are present. A single 0 among them is enough for a refusal.
  weights["language_model.other.signs"] = Array(std::vector<float>{1, 0, 1, -1}, {4});
  try {
    policy.prepareWeights(weights);
    ADD_FAILURE();
  } catch (const E& e) {
    EXPECT_EQ(e, E::invalidSigns("language_model.other"));
    EXPECT_STREQ(e.what(), "Rotated checkpoint module language_model.other has signs other than -1 and +1.");
  }
}

TEST(HadamardQuantized, ManifestValidation) {
  // Module c has no dtype on purpose: the shared dtype comes from the modules that declare one,
  // and a silent module does not count as disagreeing.
  json base{{"schema_version", 2},
            {"base_model_type", "qwen3_5"},
            {"tensor_namespace", "vlm-qwen3_5"},
            {"modules", json::array({json{{"path", "a"}, {"block", 64}, {"dtype", "bfloat16"}},
                                     json{{"path", "b"}, {"block", 64}, {"dtype", "bfloat16"}},
                                     json{{"path", "c"}, {"block", 64}}})},
            {"quantization", {{"group_size", 64}, {"bits", 4}}},
            {"hidden_size", 8}};
  auto check = [&](json j) { HadamardQuantizedManifest::decode(j).validate("qwen3_5", "vlm-qwen3_5"); };
  EXPECT_NO_THROW(check(base));
  EXPECT_EQ(HadamardQuantizedManifest::decode(base).activationDType(), tensor::bfloat16);
  // Encoding must write a form that decode accepts again, with the module list unchanged.
  EXPECT_EQ(HadamardQuantizedManifest::decode(HadamardQuantizedManifest::decode(base).encode()).modules,
            HadamardQuantizedManifest::decode(base).modules);

  struct Case {
    std::function<void(json&)> edit;
    std::string text;
  };
  // The first row breaks two rules and expects the version message, so the version is checked
  // before the model type. In the last row, erasing b's dtype leaves float32 as the only declared
  // one; otherwise the disagreement message would appear instead of the unsupported one.
  const Case cases[] = {
      {[](json& j) { j["schema_version"] = 1; j.erase("base_model_type"); },
       "Rotated checkpoint schema_version 1 is not supported (expected 2)."},
      {[](json& j) { j.erase("base_model_type"); }, "Rotated checkpoint base_model_type nil is not qwen3_5."},
      {[](json& j) { j["tensor_namespace"] = "x"; }, "Rotated checkpoint tensor_namespace x is not vlm-qwen3_5."},
      {[](json& j) { j["gdn_activation_layout"] = "interleaved"; },
       "Rotated checkpoint gdn_activation_layout interleaved needs a permutation this loader does not apply."},
      {[](json& j) { j["modules"] = json::array(); }, "Rotated checkpoint declares no modules."},
      {[](json& j) { j["modules"][2]["path"] = "a"; }, "Rotated checkpoint lists module a more than once."},
      {[](json& j) { j["modules"][2]["dtype"] = "float16"; },
       "Rotated checkpoint modules disagree on their activation dtype: bfloat16, float16."},
      {[](json& j) { j["modules"][0]["dtype"] = "float32"; j["modules"][1].erase("dtype"); },
       "Rotated checkpoint activation dtype float32 is not supported (expected float16 or bfloat16)."},
  };
  for (const auto& c : cases) {
    // Each edit works on its own copy, so the broken fields do not add up from row to row.
    json j = base;
    c.edit(j);
    try {
      check(j);
      ADD_FAILURE() << c.text;
    } catch (const E& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
  }
  json grouped = base;
  grouped["gdn_activation_layout"] = "grouped";
  EXPECT_NO_THROW(check(grouped));
  // A missing modules key fails in decoding, whereas the empty array above decodes and is refused
  // by validate, hence the two error types.
  json missing = base;
  missing.erase("modules");
  EXPECT_THROW(check(missing), DecodingError);
  // Integers written with a zero fraction read as those integers; a fraction fails decoding.
  json integral = base;
  integral["schema_version"] = 2.0;
  integral["modules"][0]["block"] = 64.0;
  EXPECT_NO_THROW(check(integral));
  EXPECT_EQ(HadamardQuantizedManifest::decode(integral).modules[0].block, 64);
  integral["modules"][0]["block"] = 64.5;
  EXPECT_THROW(check(integral), DecodingError);
}

} // namespace
} // namespace pellucor
