#pragma once
// Shared checks for the decoders of the text zoo, on tiny random checkpoints written to disk:
// load through the model's own checkpoint hooks, compare one full forward with chunked prefill
// followed by token-by-token decoding, and compare quantized checkpoints with float.
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/KVCache/KVCacheError.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"
#include "PellucorCommon/Loading/ApplyCheckpoint.h"
#include "PellucorCommon/Loading/ModelCheckpoint.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <memory>
#include <string>
#include <vector>

namespace pellucor::testing {

using ModelMaker = std::function<std::shared_ptr<LanguageModel>()>;

/// The values of the reference scripts (fixtures/make_*_reference.py), which give transformers'
/// models the same values: an integer hash of the tensor's name and each index, in [-0.5, 0.5],
/// around `offset`.
inline std::vector<float> formulaValues(const std::string& name, std::int64_t count, double offset = 0.0) {
  std::uint64_t seed = 0;
  for (unsigned char c : name) seed += c;
  seed *= 40503;
  std::vector<float> out(static_cast<size_t>(count));
  for (std::int64_t i = 0; i < count; ++i) {
    const std::uint64_t h = (std::uint64_t(i) * 2654435761ull + seed) % (std::uint64_t(1) << 32);
    out[size_t(i)] = float(offset + double(std::int64_t(h % 20001) - 10000) / 20000.0);
  }
  return out;
}

/// The weights of the decoder reference scripts: formulaValues with norm scales around one.
inline std::vector<float> formulaWeights(const std::string& name, std::int64_t count) {
  return formulaValues(name, count, name.ends_with("norm.weight") ? 1.0 : 0.0);
}

/// A reference fixture's checkpoint: its tensor names and shapes ({"name": [dims]}), with the
/// values of formulaWeights.
inline tensor::nn::ArrayMap formulaCheckpoint(const nlohmann::json& tensors) {
  tensor::nn::ArrayMap weights;
  for (const auto& [name, shape] : tensors.items()) {
    const auto dims = shape.get<std::vector<std::int64_t>>();
    std::int64_t count = 1;
    for (auto d : dims) count *= d;
    weights.emplace(name, tensor::Array(formulaWeights(name, count), tensor::Shape(dims.begin(), dims.end()),
                                        tensor::float32));
  }
  return weights;
}

/// The largest difference between `got` (row-major) and the rows of a reference fixture.
inline float maxAbsDifference(const std::vector<float>& got, const nlohmann::json& rows) {
  float worst = 0;
  size_t at = 0;
  for (const auto& row : rows)
    for (const auto& value : row) worst = std::max(worst, std::abs(got.at(at++) - value.get<float>()));
  return worst;
}

/// Checks every family of a fixture of prompt logits ({"ids", "families": [{"name", "config",
/// "tensors", "logits"}]}, below the source tree): `logits(family, ids)` builds the family's model
/// and gives its logits of the ids [1, L].
inline void expectFixtureLogits(const std::string& fixture,
                                const std::function<tensor::Array(const nlohmann::json&, const tensor::Array&)>& logits) {
  std::ifstream file(std::filesystem::path(BRINDLE_SOURCE_DIR) / fixture);
  ASSERT_TRUE(file) << "missing fixture " << fixture;
  const nlohmann::json reference = nlohmann::json::parse(file);
  const auto ids = reference["ids"].get<std::vector<std::int32_t>>();
  for (const nlohmann::json& family : reference["families"]) {
    SCOPED_TRACE(family["name"].get<std::string>());
    try {
      const tensor::Array got = logits(family, tensor::Array(ids, {1, std::int64_t(ids.size())}));
      EXPECT_LT(maxAbsDifference(got.asType(tensor::float32).toVector<float>(), family["logits"]), 2e-4f);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
  }
}

/// Gives every parameter normal weights times 0.2 from the global random sequence (seed it
/// before building the model for a reproducible one), then quantizes to 4 bits in groups of 32
/// when asked.
inline void randomizeWeights(tensor::nn::Module& model, bool quantized) {
  auto weights = model.parameters();
  for (auto& [key, w] : weights) w = tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(0.2f));
  model.update(weights);
  if (quantized) tensor::nn::quantize(model, 32, 4);
}

/// A file path in the running test's own scratch folder (tests run as parallel processes).
inline std::string decoderScratch(const std::string& name) {
  const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string owner = test ? std::string(test->test_suite_name()) + "." + test->name() : "shared";
  auto dir = std::filesystem::path(BRINDLE_BINARY_DIR) / "decoder-tests" / owner;
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

/// Random weights (normal, scaled by 0.2) for every parameter of a fresh model, plus `extra`
/// leftovers a published checkpoint carries; `rename` maps module paths to the checkpoint's
/// published names (identity by default). Saved to `file`; the weights are returned.
inline tensor::nn::ArrayMap writeRandomCheckpoint(
    const ModelMaker& make, const std::string& file, unsigned seed = 1,
    const tensor::nn::ArrayMap& extra = {},
    const std::function<std::string(const std::string&)>& rename = {}) {
  tensor::random::seed(seed);
  auto model = make();
  tensor::nn::ArrayMap weights;
  for (auto& [key, w] : model->parameters()) {
    tensor::Array value = tensor::multiply(tensor::random::normal(w.shape()), tensor::Array(0.2f));
    if (w.dtype() != value.dtype()) value = tensor::asType(value, w.dtype());
    weights[rename ? rename(key) : key] = value;
  }
  for (const auto& [key, w] : extra) weights[key] = w;
  tensor::saveSafetensors(decoderScratch(file), weights);
  return weights;
}

/// A fresh model with the checkpoint in `file` applied through its own prepareCheckpoint.
inline std::shared_ptr<LanguageModel> loadCheckpoint(
    const ModelMaker& make, const std::string& file,
    const std::optional<BaseConfiguration::PerLayerQuantization>& plan = std::nullopt) {
  auto model = make();
  ModelCheckpoint checkpoint(tensor::loadArrays(decoderScratch(file)), {}, {}, plan);
  applyCheckpoint(model->prepareCheckpoint(std::move(checkpoint)), *model);
  return model;
}

/// Logits [1, L, V] of one forward pass over `ids` [1, L], with fresh caches or none.
inline tensor::Array fullLogits(LanguageModel& model, const tensor::Array& ids, bool withCache = true) {
  std::vector<KVCachePtr> caches;
  if (withCache) caches = model.newCache(GenerateParameters());
  return model.forward(LMInput::Text{ids, std::nullopt}, caches).logits;
}

/// Logits of prefill in chunks of the given sizes, then one token at a time.
inline tensor::Array incrementalLogits(LanguageModel& model, const tensor::Array& ids,
                                       std::vector<int64_t> chunks = {5, 4}) {
  auto caches = model.newCache(GenerateParameters());
  std::vector<tensor::Array> steps;
  const int64_t n = ids.shape(1);
  int64_t pos = 0;
  auto step = [&](int64_t size) {
    LMInput::Text text{tensor::slice(ids, 1, pos, pos + size), std::nullopt};
    steps.push_back(model.forward(text, caches).logits);
    pos += size;
  };
  for (int64_t size : chunks)
    if (pos + size <= n) step(size);
  while (pos < n) step(1);
  return tensor::concatenate(steps, 1);
}

inline float maxAbsDiff(const tensor::Array& a, const tensor::Array& b) {
  return tensor::max(tensor::abs(tensor::subtract(tensor::asType(a, tensor::float32), tensor::asType(b, tensor::float32))))
      .item<float>();
}

/// Twelve token ids below `vocabulary`, as [1, 12].
inline tensor::Array decoderTestTokens(int64_t vocabulary) {
  std::vector<int32_t> ids{1, 5, 9, 33, 2, 71, 40, 40, 12, 7, 0, 63};
  for (auto& id : ids) id = int32_t(id % vocabulary);
  return tensor::Array(ids, {1, int64_t(ids.size())});
}

/// Full forward equals chunked prefill plus decoding, with and without caches.
inline void expectIncrementalMatchesFull(LanguageModel& model, const tensor::Array& ids, float tolerance = 1e-4f) {
  tensor::Array full = fullLogits(model, ids);
  EXPECT_LT(maxAbsDiff(full, incrementalLogits(model, ids)), tolerance);
  EXPECT_LT(maxAbsDiff(full, fullLogits(model, ids, false)), tolerance);
}

/// Quantizes a copy of `reference` to 8 and 4 bits, saves it, loads it into a fresh float-built
/// model under a quantization plan and compares the logits with float (relative to the logits'
/// spread) and with its own incremental decoding.
inline void expectQuantizedCloseToFloat(const ModelMaker& make, LanguageModel& reference, const tensor::Array& ids,
                                        const std::string& filePrefix, int groupSize = 32,
                                        float tolerance8 = 0.02f, float tolerance4 = 0.25f) {
  tensor::Array expected = fullLogits(reference, ids);
  const float spread = tensor::max(tensor::abs(expected)).item<float>();
  for (int bits : {8, 4}) {
    auto quantized = make();
    quantized->update(reference.parameters());
    tensor::nn::quantize(*quantized, groupSize, bits);
    const std::string file = filePrefix + "-q" + std::to_string(bits) + ".safetensors";
    tensor::saveSafetensors(decoderScratch(file), quantized->parameters());
    BaseConfiguration::PerLayerQuantization plan;
    plan.quantization = BaseConfiguration::Quantization(groupSize, bits);
    auto loaded = make();
    applyCheckpoint(ModelCheckpoint(tensor::loadArrays(decoderScratch(file)), {}, {}, plan), *loaded);
    tensor::Array logits = fullLogits(*loaded, ids);
    EXPECT_LT(maxAbsDiff(logits, expected), (bits == 8 ? tolerance8 : tolerance4) * spread) << bits << " bits";
    EXPECT_LT(maxAbsDiff(logits, incrementalLogits(*loaded, ids)), 1e-3f) << bits << " bits";
  }
}

/// A decoder chooses its output head as the published loaders do: the embedding table unless
/// "tie_word_embeddings" is false or the checkpoint's own "lm_head" differs from the embedding (a
/// copy is dropped); a checkpoint whose own head differs while the configuration ties runs with
/// that head and one warning; an untied model without a head of its own is refused. `make(tie)`
/// builds the model with "tie_word_embeddings" as given (absent when unset: the family's default,
/// tied when `tiedByDefault`). The own head under test is the embedding with its rows reversed, so
/// its logits are the tied logits with the vocabulary reversed. Float checkpoints and 4-bit ones
/// (embedding and head too). `embeddingKey` and `headKey` are the two tables' keys in the model.
inline void expectOutputHeadAsPublished(const std::function<ModelMaker(std::optional<bool>)>& make,
                                        int64_t vocabulary, bool tiedByDefault = true,
                                        const std::string& embeddingKey = "model.embed_tokens",
                                        const std::string& headKey = "lm_head") {
  const tensor::Array ids = decoderTestTokens(vocabulary);
  std::vector<int32_t> order;
  for (int64_t v = vocabulary - 1; v >= 0; --v) order.push_back(int32_t(v));
  const tensor::Array reversed(order, {vocabulary});
  const std::string embedding = embeddingKey + ".", headPrefix = headKey + ".";
  for (bool quantized : {false, true}) {
    SCOPED_TRACE(quantized ? "4 bits" : "float");
    tensor::random::seed(91);
    auto source = make(std::nullopt)();
    randomizeWeights(*source, quantized);
    tensor::nn::ArrayMap base = source->parameters();
    std::erase_if(base, [&](const auto& entry) { return entry.first.starts_with(headPrefix); });
    std::optional<BaseConfiguration::PerLayerQuantization> plan;
    if (quantized) plan.emplace().quantization = BaseConfiguration::Quantization(32, 4);
    tensor::nn::ArrayMap none, copy, flipped;
    for (const auto& [name, value] : base)
      if (name.starts_with(embedding)) {
        copy[headPrefix + name.substr(embedding.size())] = value;
        flipped[headPrefix + name.substr(embedding.size())] = tensor::take(value, reversed, 0);
      }
    auto load = [&](std::optional<bool> tie, const tensor::nn::ArrayMap& head) {
      auto weights = base;
      weights.insert(head.begin(), head.end());
      auto model = make(tie)();
      applyCheckpoint(model->prepareCheckpoint(ModelCheckpoint(weights, {}, {}, plan)), *model);
      return model;
    };
    const tensor::Array tied = fullLogits(*load(true, none), ids);
    const tensor::Array own = tensor::take(tied, reversed, 2);
    struct Case {
      const char* what;
      std::optional<bool> tie;
      const tensor::nn::ArrayMap& head;
      const tensor::Array& expected;
      bool ownHead;
      int warnings; // -1: not checked
    };
    for (const Case& c : {Case{"by default, a copy of the embedding", std::nullopt, copy, tied, !tiedByDefault, 0},
                          Case{"tied, a copy of the embedding", true, copy, tied, false, 0},
                          Case{"by default, a head of its own", std::nullopt, flipped, own, true, -1},
                          Case{"tied, a head of its own", true, flipped, own, true, 1},
                          Case{"untied", false, flipped, own, true, 0}}) {
      ::testing::internal::CaptureStderr();
      auto model = load(c.tie, c.head);
      const std::string log = ::testing::internal::GetCapturedStderr();
      int warnings = 0;
      for (size_t at = log.find("differs from it"); at != std::string::npos; at = log.find("differs from it", at + 1))
        ++warnings;
      if (c.warnings >= 0) {
        EXPECT_EQ(warnings, c.warnings) << c.what << ": " << log;
      }
      EXPECT_EQ(model->parameters().count(headPrefix + "scales") + model->parameters().count(headPrefix + "weight"),
                c.ownHead ? (quantized ? 2u : 1u) : 0u)
          << c.what;
      EXPECT_LT(maxAbsDiff(fullLogits(*model, ids), c.expected), 1e-5f) << c.what;
    }
    EXPECT_THROW(load(false, none), tensor::nn::ModuleError);
  }
}

/// The names `sanitize` keeps of zero arrays under `names`, in order. With `headCopy` each
/// "lm_head." name gets a "model.embed_tokens." twin, as in a checkpoint whose head copies its
/// embedding; the twins are left out of the result.
inline std::vector<std::string> sanitizedNames(const LanguageModel& model, const std::vector<std::string>& names,
                                               bool headCopy = false) {
  tensor::nn::ArrayMap weights;
  std::set<std::string> twins;
  for (const auto& name : names) weights[name] = tensor::zeros({1});
  for (const auto& name : headCopy ? names : std::vector<std::string>{}) {
    const std::string twin = "model.embed_tokens." + name.substr(std::string_view("lm_head.").size());
    if (name.starts_with("lm_head.") && weights.emplace(twin, tensor::zeros({1})).second) twins.insert(twin);
  }
  std::vector<std::string> kept;
  for (const auto& [name, value] : model.sanitize(weights))
    if (!twins.count(name)) kept.push_back(name);
  return kept;
}

/// The keys of an encoded record in the order written, next to `order` cut to those keys; the
/// two are equal when the record writes its keys in that order.
template <typename Json>
std::pair<std::vector<std::string>, std::vector<std::string>> keyOrder(const Json& encoded,
                                                                       const std::vector<std::string>& order) {
  std::vector<std::string> written, expected;
  for (const auto& item : encoded.items()) written.push_back(item.key());
  for (const auto& key : order)
    if (encoded.contains(key)) expected.push_back(key);
  return {written, expected};
}

/// The text of the invalid-configuration ModelFactoryError `run` throws, or "(nothing thrown)";
/// other errors pass on.
inline std::string refusalText(const std::function<void()>& run) {
  try {
    run();
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Case::invalidConfiguration) << e.what();
    return e.what();
  }
  return "(nothing thrown)";
}

/// The coding path of the DecodingError `run` throws, or "(nothing thrown)"; other errors pass on.
/// A key a configuration reader fills in when it is absent: the decoded value beside the published
/// configuration class's default.
struct PublishedDefault {
  const char* key;
  double decoded;
  double published;
};
inline void expectPublishedDefaults(std::initializer_list<PublishedDefault> rows) {
  for (const auto& row : rows) EXPECT_FLOAT_EQ(float(row.decoded), float(row.published)) << row.key;
}

inline std::string decodingErrorPath(const std::function<void()>& run) {
  try {
    run();
  } catch (const DecodingError& e) {
    return e.codingPath();
  }
  return "(nothing thrown)";
}

/// The coding path of the missing key `run` reports as a DecodingError of kind keyNotFound (the
/// load then says "Missing field '<key>'"), or a note naming what it threw instead.
inline std::string missingKeyPath(const std::function<void()>& run) {
  try {
    run();
  } catch (const DecodingError& e) {
    return e.kind() == DecodingError::Kind::keyNotFound ? e.codingPath() : "(not a missing key: " + std::string(e.what()) + ")";
  }
  return "(nothing thrown)";
}

/// A non-empty cache list one short of the model's layers is refused before any cache is
/// written (running the last layers without a cache would give wrong logits).
/// The gated norms of type `Norm` in a model's tree: exactly `count` of them, each split into
/// `groups` groups.
template <typename Norm>
void expectGroupedNorms(const std::shared_ptr<tensor::nn::Module>& model, int count, int64_t groups) {
  int found = 0;
  for (const auto& [name, module] : model->namedModules())
    if (auto* norm = dynamic_cast<Norm*>(module.get())) {
      EXPECT_EQ(norm->groups, groups) << name;
      ++found;
    }
  EXPECT_EQ(found, count);
}

inline void expectShortCacheListRefused(LanguageModel& model, int64_t vocabulary = 80) {
  auto caches = model.newCache(GenerateParameters());
  ASSERT_GE(caches.size(), 2u);
  caches.pop_back();
  EXPECT_THROW(model.forward(LMInput::Text{decoderTestTokens(vocabulary), std::nullopt}, caches), KVCacheError)
      << model.kind();
  EXPECT_EQ(caches[0]->offset(), 0) << model.kind();
}

} // namespace pellucor::testing
