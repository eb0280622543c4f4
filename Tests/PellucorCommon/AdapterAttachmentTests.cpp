// The attachment walk on a model whose blocks mix linear layers with embeddings, norms and
// expert switch layers: default keys, exact key matching, block selection, trace invalidation
// and models that take no adapters.
#include "PellucorCommon/Adapters/LoRA/LoRAAttachment.h"
#include "PellucorCommon/Adapters/LoRA/LoRAContainer.h"
#include "PellucorCommon/Adapters/LoRA/LoRALinear.h"
#include "PellucorCommon/Adapters/ModelAdapterError.h"
#include "PellucorCommon/CompiledTrace.h"
#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Models/SwitchLayers.h"
#include "Tensor/Ops.h"
#include "Tensor/nn/Embedding.h"
#include "Tensor/nn/Layers.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

using tensor::nn::Linear;

// The path of the first layer, "self_attn.q_proj", is a prefix of the second one's,
// "self_attn.q_proj_extra". A walk that compared by prefix would swap both, and the selection test
// would see it.
class Attention : public tensor::nn::Module {
public:
  Attention() : q(std::make_shared<Linear>(32, 32)), qProjExtra(std::make_shared<Linear>(32, 32)) {
    registerModule("q_proj", q);
    registerModule("q_proj_extra", qProjExtra);
  }
  // The tests read kind() through these members after load, so a swap has to reach them and not
  // just the registered tree. An adapter layer must therefore be usable as a Linear.
  std::shared_ptr<Linear> q, qProjExtra;
};

// Mixes two nested linear layers and a direct quantized one with an embedding, a norm and an
// expert switch layer, so that the default keys have something to leave out.
class Block : public tensor::nn::Module {
public:
  Block()
      : attention(std::make_shared<Attention>()), table(std::make_shared<tensor::nn::Embedding>(8, 32)),
        norm(std::make_shared<tensor::nn::RMSNorm>(32)), experts(std::make_shared<SwitchGLU>(32, 16, 4)),
        out(std::make_shared<tensor::nn::QuantizedLinear>(32, 32, false, 32, 4)) {
    registerModule("self_attn", attention);
    registerModule("embed", table);
    registerModule("norm", norm);
    registerModule("switch_mlp", experts);
    registerModule("o_proj", out);
  }
  std::shared_ptr<Attention> attention;
  std::shared_ptr<tensor::nn::Embedding> table;
  std::shared_ptr<tensor::nn::RMSNorm> norm;
  std::shared_ptr<SwitchGLU> experts;
  // Declared as the base Linear although it starts as a QuantizedLinear, which leaves room for the
  // quantized adapter to take its place.
  std::shared_ptr<Linear> out;
};

class MixedModel : public LanguageModel, public LoRAModel, public CompiledTraceOwner {
public:
  PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>&, const PrefillParameters&) override {
    return wholePromptLeft(input);
  }
  using LanguageModel::prepare;
  // The first function reports no modules and the second returns its inputs unchanged. Calling the
  // trace therefore computes nothing of interest; it serves to turn isCompiled() true.
  MixedModel() : trace([](MixedModel&) { return std::vector<tensor::nn::ModulePtr>{}; },
                       [](const std::vector<tensor::Array>& in, MixedModel&) { return in; }) {
    // Three blocks, so that a count of 2 leaves one block untouched and a count of 10 exceeds what
    // is there.
    for (int i = 0; i < 3; ++i) layers.push_back(std::make_shared<Block>());
    registerModules("layers", layers);
  }
  std::vector<tensor::nn::ModulePtr> loraLayers() override { return {layers.begin(), layers.end()}; }
  // Hands out the address of a member, so the pointer is valid no longer than the model.
  std::vector<CompiledTraceInvalidating*> compiledTraces() override { return {&trace}; }
  std::vector<std::shared_ptr<Block>> layers;
  CompiledTrace<MixedModel> trace;
};

class PlainModel : public LanguageModel {
public:
  PrepareResult prepare(const LMInput& input, std::vector<std::shared_ptr<KVCache>>&, const PrefillParameters&) override {
    return wholePromptLeft(input);
  }
  using LanguageModel::prepare;
};

// Keys of nullopt stay unset in the record, which is different from an empty list of keys.
LoRAConfiguration configuration(int64_t numLayers, std::optional<std::vector<std::string>> keys,
                                FineTuneType type = FineTuneType::lora) {
  LoRAConfiguration c;
  c.numLayers = numLayers;
  c.fineTuneType = type;
  c.loraParameters = LoRAParameters(4, 1.0f, 0.0f, std::move(keys));
  return c;
}

// The expected keys are relative to a block, sorted, and listed once although each of the three
// blocks has them. The quantized layer counts as linear; "embed", "norm" and "switch_mlp" do not.
TEST(AdapterAttachment, DefaultKeysAreTheLinearLayersOnly) {
  auto model = std::make_shared<MixedModel>();
  EXPECT_EQ(model->loraMetadata(),
            (LoRAModelMetadata{3, {"o_proj", "self_attn.q_proj", "self_attn.q_proj_extra"}}));
  EXPECT_EQ(decoderBlocks(*model).size(), 3u);
}

TEST(AdapterAttachment, WalkSelectsTheLastBlocksAndExactPaths) {
  auto model = std::make_shared<MixedModel>();
  tensor::Array x = tensor::ones({1, 1});
  auto run = [&] { model->trace({x}, *model); };

  // Nothing selected: nothing swapped, the compiled trace stays.
  run();
  LoRAContainer(configuration(0, std::nullopt), {}).load(*model);
  EXPECT_TRUE(model->trace.isCompiled());

  // With 2 of 3 blocks selected, indices 1 and 2 are adapted and 0 keeps its Linear. Keys that
  // name a norm, a switch layer or nothing at all are passed over without an error.
  LoRAContainer(configuration(2, std::vector<std::string>{"self_attn.q_proj", "norm", "switch_mlp", "missing"}), {})
      .load(*model);
  EXPECT_FALSE(model->trace.isCompiled());
  EXPECT_STREQ(model->layers[0]->attention->q->kind(), "Linear");
  EXPECT_STREQ(model->layers[1]->attention->q->kind(), "LoRALinear");
  EXPECT_STREQ(model->layers[2]->attention->q->kind(), "LoRALinear");
  EXPECT_STREQ(model->layers[2]->attention->qProjExtra->kind(), "Linear"); // a longer path is not a match
  EXPECT_STREQ(model->layers[2]->norm->kind(), "RMSNorm");

  // More layers than blocks adapts every block; a quantized layer gets the quantized adapter.
  LoRAContainer(configuration(10, std::vector<std::string>{"o_proj"}, FineTuneType::dora), {}).load(*model);
  for (const auto& block : model->layers) EXPECT_STREQ(block->out->kind(), "QDoRALinear");

  // This container is a plain LoRA one with no keys, yet unload restores both the LoRALinear and
  // the QDoRALinear layers left by two earlier loads. What it reverts depends on the model's
  // layers, not on its own fine-tune type.
  LoRAContainer(configuration(10, std::nullopt), {}).unload(*model);
  for (const auto& block : model->layers) {
    EXPECT_STREQ(block->attention->q->kind(), "Linear");
    EXPECT_STREQ(block->out->kind(), "QuantizedLinear");
  }
}

TEST(AdapterAttachment, ModelsWithoutAdapterSupport) {
  auto plain = std::make_shared<PlainModel>();
  LoRAContainer adapter(configuration(1, std::nullopt), {});
  try {
    adapter.load(*plain);
    ADD_FAILURE();
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e.kind(), ModelAdapterError::Case::incompatibleModelType);
  }
  EXPECT_THROW(adapter.fuse(*plain), ModelAdapterError);
  // The factory function has to refuse the model as well, before there is any container to load.
  EXPECT_THROW(LoRAContainer::from(*plain, configuration(1, std::nullopt)), ModelAdapterError);
  adapter.unload(*plain); // does nothing, does not throw
}

} // namespace
} // namespace pellucor
