// Adapters on a real decoder: the decoder names its blocks, adapter directories (the system's
// own and PEFT's) loaded onto a tiny random Llama change its logits exactly as a model with the
// adapted weights written out says, unloading restores the base, fusing keeps the adapted
// output, and bad adapter files fail with their errors and leave the model as it was.
#include "DecoderTestSupport.h"

#include "PellucorCommon/Adapters/LoRA/LoRAContainer.h"
#include "PellucorCommon/Adapters/LoRA/LoRALinear.h"
#include "PellucorCommon/Adapters/ModelAdapterError.h"
#include "PellucorCommon/Adapters/ModelAdapterFactory.h"
#include "PellucorCommon/HadamardQuantizedLayers.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/Models/Llama.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

using nlohmann::json;
using tensor::Array;
using tensor::nn::ArrayMap;
using testing::maxAbsDiff;

// The tensor shapes below depend on these sizes: q_proj maps 64 to 64 and down_proj maps 96 to 64.
// Changing hidden_size or intermediate_size means changing adapterTensors too.
json adapterOnDecoderTinyConfig() {
  return json{{"model_type", "llama"},   {"hidden_size", 64},        {"num_hidden_layers", 2},
              {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"rms_norm_eps", 1e-5},    {"vocab_size", 80},         {"tie_word_embeddings", true}};
}

/// A Llama with weights drawn from `seed`; the same seed gives the same model.
std::shared_ptr<LlamaModel> adapterOnDecoderMakeModel(unsigned seed = 7, bool quantized = false) {
  // The generator is global, so it must be seeded before the weights are drawn. That makes the
  // result independent of whatever random numbers a test drew earlier.
  tensor::random::seed(seed);
  auto model = std::make_shared<LlamaModel>(LlamaConfiguration::decode(adapterOnDecoderTinyConfig()));
  testing::randomizeWeights(*model, quantized);
  return model;
}

Array adapterOnDecoderLogits(LanguageModel& model) {
  // 80 is the vocab_size of the tiny configuration; the two numbers have to change together.
  Array ids = testing::decoderTestTokens(80);
  return testing::fullLogits(model, ids, false);
}

std::string adapterDirectory(const std::string& name) {
  auto dir = std::filesystem::path(testing::decoderScratch(name));
  // Files left by an earlier run would otherwise be read as part of the new adapter.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

void writeText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// num_layers 1 selects just the last of the two blocks, and the keys are paths inside a block. The
// scale of 2.0 is the factor the tests hand to referenceModel.
json adapterConfig(const char* type = "lora") {
  return json{{"num_layers", 1},
              {"fine_tune_type", type},
              {"lora_parameters", {{"rank", 4}, {"scale", 2.0}, {"keys", {"self_attn.q_proj", "mlp.down_proj"}}}}};
}

/// Adapter tensors for the last block's q_proj [64 → 64] and down_proj [96 → 64].
ArrayMap adapterTensors(bool dora = false) {
  // A seed of its own gives the same tensors on every call, whether a model was built before or
  // not. It also moves the global sequence, which does no harm here because
  // adapterOnDecoderMakeModel seeds again.
  tensor::random::seed(99);
  auto r = [](tensor::Shape s) { return tensor::multiply(tensor::random::normal(s), Array(0.3f)); };
  // In this format A is [inputs, rank] and B is [rank, outputs], the transpose of PEFT's layout.
  ArrayMap t{{"model.layers.1.self_attn.q_proj.lora_a", r({64, 4})},
             {"model.layers.1.self_attn.q_proj.lora_b", r({4, 64})},
             {"model.layers.1.mlp.down_proj.lora_a", r({96, 4})},
             {"model.layers.1.mlp.down_proj.lora_b", r({4, 64})}};
  if (dora) {
    // DoRA keeps one magnitude per output, 64 for both layers. Taking the absolute value and
    // adding 1 keeps each of them at 1 or above.
    t["model.layers.1.self_attn.q_proj.m"] = tensor::add(tensor::abs(r({64})), Array(1.0f));
    t["model.layers.1.mlp.down_proj.m"] = tensor::add(tensor::abs(r({64})), Array(1.0f));
  }
  return t;
}

std::string writeAdapter(const std::string& name, const json& config, const ArrayMap& tensors) {
  std::string dir = adapterDirectory(name);
  writeText(dir + "/adapter_config.json", config.dump());
  tensor::saveSafetensors(dir + "/adapters.safetensors", tensors);
  return dir;
}

/// The model with W + scale·(A·B)ᵀ written into the adapted layers' weights.
std::shared_ptr<LlamaModel> referenceModel(const ArrayMap& tensors, float scale) {
  // The default seed matches that of the tests' own model, so the two differ only by the delta
  // added below.
  auto model = adapterOnDecoderMakeModel();
  ArrayMap weights = model->parameters();
  for (const char* layer : {"model.layers.1.self_attn.q_proj", "model.layers.1.mlp.down_proj"}) {
    std::string p(layer);
    // A·B comes out as [inputs, outputs] while a linear weight is stored as [outputs, inputs]. For
    // down_proj, [96, 4] times [4, 64] gives [96, 64], which is transposed to [64, 96].
    Array delta = tensor::transpose(tensor::matmul(tensors.at(p + ".lora_a"), tensors.at(p + ".lora_b")));
    weights[p + ".weight"] = tensor::add(weights[p + ".weight"], tensor::multiply(Array(scale), delta));
  }
  model->update(weights);
  return model;
}

// Lists each module as "path:kind". Comparing two such lists reveals a replaced layer even where
// the logits happen to stay the same, as with an adapter whose delta is zero.
std::vector<std::string> kinds(tensor::nn::Module& model) {
  std::vector<std::string> out;
  for (const auto& [path, m] : model.namedModules()) out.push_back(path + ":" + m->kind());
  return out;
}

// Fails the test as soon as it is asked for anything, which proves that an adapter given as a
// directory is read in place.
class NoDownloads : public Downloader {
public:
  std::string download(const std::string&, const std::optional<std::string>&, const std::vector<std::string>&, bool,
                       const ProgressHandler&) override {
    ADD_FAILURE() << "a local adapter must not be downloaded";
    return {};
  }
};

std::shared_ptr<ModelAdapter> adapterOnDecoderFromDirectory(const std::string& dir) {
  NoDownloads downloader;
  return ModelAdapterFactory::shared().load(downloader, ModelConfiguration::directory(dir));
}

TEST(AdapterOnDecoder, DecoderNamesItsBlocksAndDefaultKeys) {
  auto model = adapterOnDecoderMakeModel();
  auto blocks = model->loraLayers();
  ASSERT_EQ(blocks.size(), 2u);
  // Pointer identity matters: the adapter code replaces layers inside these blocks, and on copies
  // that would never reach the decoder.
  EXPECT_EQ(blocks[1].get(), model->model->layers[1].get());
  LoRAModelMetadata expected{2, {"mlp.down_proj", "mlp.gate_proj", "mlp.up_proj", "self_attn.k_proj",
                                 "self_attn.o_proj", "self_attn.q_proj", "self_attn.v_proj"}};
  EXPECT_EQ(model->loraMetadata(), expected);

  // From config.json alone, without touching the global random sequence.
  tensor::random::seed(5);
  // This draw is repeated below after the same seed, with the metadata query in between. If the
  // query drew from the global generator, the second draw would differ from this one.
  Array first = tensor::random::uniform({4});
  tensor::random::seed(5);
  EXPECT_EQ(LLMModelFactory::shared().loraMetadata(adapterOnDecoderTinyConfig().dump()), expected);
  EXPECT_EQ(maxAbsDiff(tensor::random::uniform({4}), first), 0.0f);
  // Other families keep their blocks under other keys ("h") or fuse projections; every decoder
  // reports its blocks without code of its own.
  const json others[] = {
      json{{"model_type", "nanochat"}, {"hidden_size", 64}, {"num_hidden_layers", 2}, {"num_attention_heads", 4},
           {"num_key_value_heads", 2}, {"vocab_size", 80}, {"max_position_embeddings", 2048},
           {"intermediate_size", 128}},
      json{{"model_type", "phi3"}, {"hidden_size", 64}, {"num_hidden_layers", 2}, {"intermediate_size", 96},
           {"num_attention_heads", 4}, {"num_key_value_heads", 2}, {"rms_norm_eps", 1e-5}, {"vocab_size", 80},
           {"max_position_embeddings", 4096}, {"original_max_position_embeddings", 4096}},
  };
  for (const json& config : others) {
    // The result can be empty, so it is checked before it is dereferenced.
    auto metadata = LLMModelFactory::shared().loraMetadata(config.dump());
    ASSERT_TRUE(metadata) << config["model_type"];
    EXPECT_EQ(metadata->layerCount, 2) << config["model_type"];
    EXPECT_FALSE(metadata->defaultKeys.empty()) << config["model_type"];
  }
  json unknown = adapterOnDecoderTinyConfig();
  unknown["model_type"] = "no_such_model";
  // A type that is not registered has to throw, not return an empty result.
  EXPECT_THROW(LLMModelFactory::shared().loraMetadata(unknown.dump()), ModelFactoryError);
}

TEST(AdapterOnDecoder, EveryBuiltInDecoderNamesItsBlocks) {
  // One small configuration with the keys the families read (extra keys are ignored). Jamba's
  // adapters sit on its attention layers: both layers attend. Nemotron-H's two layers are a mixer
  // and attention.
  json config{{"hidden_size", 64},          {"num_hidden_layers", 2},   {"intermediate_size", 96},
              {"num_attention_heads", 4},   {"num_key_value_heads", 2}, {"head_dim", 16},
              {"rms_norm_eps", 1e-5},       {"layer_norm_eps", 1e-5},   {"vocab_size", 80},
              {"max_position_embeddings", 256}, {"original_max_position_embeddings", 256},
              {"rope_theta", 10000.0},      {"tie_word_embeddings", true},  {"partial_rotary_factor", 0.5},
              {"logit_scale", 1.0},         {"logits_scaling", 1.0},        {"attention_bias", false},
              {"use_bias", false},          {"block_size", 256},            {"sliding_window", 64},
              {"attention_multiplier", 0.25}, {"embedding_multiplier", 1.0}, {"residual_multiplier", 1.0},
              {"n_embd", 64},               {"n_head", 4},                  {"n_kv_heads", 2},
              {"n_layer", 2},               {"mlp_bias", false},            {"attn_layer_period", 1},
              {"attn_layer_offset", 0},     {"hybrid_override_pattern", "M*"}};
  // Counts the families that could really be built. The catch below skips the others, so without
  // the lower bound at the end the test would pass even if no family accepted the configuration.
  int built = 0;
  for (const auto& row : LLMTypeRegistry::builtInRows()) {
    config["model_type"] = row.modelType;
    std::shared_ptr<LanguageModel> model;
    try {
      model = row.creator(config.dump());
    } catch (const std::exception&) {
      continue; // a family that needs keys of its own
    }
    ++built;
    // The creator returns a plain LanguageModel; adapter support is a second interface that has to
    // be found by a cast.
    auto* adopter = dynamic_cast<LoRAModel*>(model.get());
    ASSERT_NE(adopter, nullptr) << row.modelType;
    LoRAModelMetadata metadata = adopter->loraMetadata();
    EXPECT_EQ(metadata.layerCount, 2) << row.modelType;
    // The ternary decoder's projections are packed ternary layers, not linear ones: its blocks
    // carry nothing a default adapter could target.
    if (row.modelType == "bitnet") EXPECT_TRUE(metadata.defaultKeys.empty());
    else EXPECT_FALSE(metadata.defaultKeys.empty()) << row.modelType;
  }
  EXPECT_GE(built, 25); // every dense decoder of the zoo at the time of writing
}

TEST(AdapterOnDecoder, LoadedAdapterMatchesTheReferenceAndUnloadRestores) {
  auto model = adapterOnDecoderMakeModel();
  // Taken before anything is loaded, because both the size of the adapter's effect and the
  // restoration are measured against it.
  Array base = adapterOnDecoderLogits(*model);
  ArrayMap tensors = adapterTensors();
  auto adapter = adapterOnDecoderFromDirectory(writeAdapter("lora", adapterConfig(), tensors));
  // 2.0 is the scale that adapterConfig writes into the file.
  Array expected = adapterOnDecoderLogits(*referenceModel(tensors, 2.0f));

  loadAdapter(*model, *adapter);
  // These three kinds pin down the selection: q_proj of the last block is wrapped, k_proj beside
  // it is not among the keys, and block 0 lies outside num_layers.
  EXPECT_STREQ(model->model->layers[1]->attention->wq->kind(), "LoRALinear");
  EXPECT_STREQ(model->model->layers[1]->attention->wk->kind(), "Linear");
  EXPECT_STREQ(model->model->layers[0]->attention->wq->kind(), "Linear");
  Array adapted = adapterOnDecoderLogits(*model);
  // A lower bound, so that an adapter which loads but has no effect cannot pass. The upper bound
  // that follows leaves room for rounding, since the wrapped layer and the written-out weight add
  // up in a different order.
  EXPECT_GT(maxAbsDiff(adapted, base), 1e-2f);
  EXPECT_LT(maxAbsDiff(adapted, expected), 1e-4f);

  unloadAdapter(*model, *adapter);
  EXPECT_STREQ(model->model->layers[1]->attention->wq->kind(), "Linear");
  // Exact equality is intended: the base weights must come back bit for bit, which subtracting the
  // delta again would not guarantee.
  EXPECT_EQ(maxAbsDiff(adapterOnDecoderLogits(*model), base), 0.0f);

  // Fusing starts from the plain model, which is why the adapter was unloaded first. Afterwards
  // the layer is an ordinary Linear with the delta inside its weight.
  fuseAdapter(*model, *adapter);
  EXPECT_STREQ(model->model->layers[1]->attention->wq->kind(), "Linear");
  EXPECT_LT(maxAbsDiff(adapterOnDecoderLogits(*model), expected), 1e-4f);
  unloadAdapter(*model, *adapter); // nothing left to revert: the fused weights stay
  EXPECT_LT(maxAbsDiff(adapterOnDecoderLogits(*model), expected), 1e-4f);
}

TEST(AdapterOnDecoder, PEFTDirectoryLoadsWithAlphaOverRank) {
  auto model = adapterOnDecoderMakeModel();
  ArrayMap own = adapterTensors();
  ArrayMap peft;
  for (const auto& [name, t] : own) {
    // Cuts off the last component, so "model.layers.1.mlp.down_proj.lora_a" becomes the path of
    // the layer.
    std::string path = name.substr(0, name.rfind('.'));
    bool isA = name.ends_with("lora_a");
    // PEFT stores A as [rank, inputs] and B as [outputs, rank], so both are transposed:
    // down_proj's A goes from [96, 4] to [4, 96].
    peft["base_model.model." + path + (isA ? ".lora_A.weight" : ".lora_B.weight")] = tensor::transpose(t);
  }
  std::string dir = adapterDirectory("peft");
  // The scale is lora_alpha over r, here 8 / 4 = 2, which is why the reference model below uses
  // 2.0. The type is written in lower case here and left out of the later configurations; both
  // forms must be read as LoRA.
  writeText(dir + "/adapter_config.json",
            json{{"peft_type", "lora"}, {"r", 4}, {"lora_alpha", 8}, {"target_modules", {"q_proj", "down_proj"}}}.dump());
  tensor::saveSafetensors(dir + "/adapter_model.safetensors", peft);
  LoRAContainer container = LoRAContainer::fromPEFT(dir, 1);
  EXPECT_EQ(container.configuration().loraParameters.scale, 2.0f);
  // PEFT names bare modules, while the container holds paths within a block. They come back in
  // sorted order, not in the order of target_modules.
  EXPECT_EQ(container.configuration().loraParameters.keys,
            (std::vector<std::string>{"mlp.down_proj", "self_attn.q_proj"}));
  loadAdapter(*model, container);
  EXPECT_LT(maxAbsDiff(adapterOnDecoderLogits(*model), adapterOnDecoderLogits(*referenceModel(own, 2.0f))), 1e-4f);

  // PEFT's own scalings: rank-stabilised over √r; empty patterns and no extra trained weights
  // (as PEFT writes them) change nothing.
  struct Scaling {
    json extra;
    float scale;
  };
  // With r = 4 and alpha = 8 the rank-stabilised scale is 8 / √4 = 4, against 8 / 4 = 2 for the
  // plain one.
  for (const Scaling& row : std::vector<Scaling>{{{{"use_rslora", true}}, 4.0f},
                                                 {{{"use_rslora", false}, {"rank_pattern", json::object()},
                                                   {"alpha_pattern", json::object()}, {"bias", "none"},
                                                   {"modules_to_save", nullptr}, {"lora_bias", false},
                                                   {"trainable_token_indices", nullptr}},
                                                  2.0f}}) {
    json config{{"r", 4}, {"lora_alpha", 8}, {"target_modules", {"q_proj"}}};
    // Merged over the base configuration: a key present in both takes the row's value.
    config.update(row.extra);
    writeText(dir + "/adapter_config.json", config.dump());
    EXPECT_EQ(LoRAContainer::fromPEFT(dir, 1).configuration().loraParameters.scale, row.scale) << row.extra.dump();
  }
  // What one scale cannot express, or weights trained beside the low-rank matrices (named in the
  // configuration or present as tensors of their own), is refused.
  struct Refusal {
    // Merged into adapter_config.json; an empty object means that the tensors alone must cause the
    // refusal.
    json extra;
    // Added to the valid PEFT tensors of the first part of the test.
    ArrayMap tensors;
    std::string message;
  };
  // PEFT's names for a LoRA on "embed_tokens": A is [r, vocabulary], B is [hidden, r].
  const ArrayMap embedding{{"base_model.model.model.embed_tokens.lora_embedding_A", tensor::zeros({4, 80})},
                           {"base_model.model.model.embed_tokens.lora_embedding_B", tensor::zeros({64, 4})}};
  const std::string embeddingMessage = "PEFT LORA on embedding layers (lora_embedding_A/lora_embedding_B)";
  // Each row changes the configuration, the tensors or both, and names the message that must come
  // back. The embedding cases appear with and without a matching configuration entry, so neither
  // source may be relied on alone.
  for (const Refusal& row : std::vector<Refusal>{
           {{{"rank_pattern", {{"q_proj", 16}}}}, {}, "PEFT LORA with rank_pattern or alpha_pattern"},
           {{{"alpha_pattern", {{"q_proj", 16}}}}, {}, "PEFT LORA with rank_pattern or alpha_pattern"},
           {{{"modules_to_save", {"lm_head"}}}, {}, "PEFT LORA with modules_to_save"},
           {{{"bias", "lora_only"}}, {}, "PEFT LORA with bias=lora_only"},
           {{{"lora_bias", true}}, {}, "PEFT LORA with lora_bias=true"},
           {{{"target_modules", {"q_proj", "embed_tokens"}}}, embedding, embeddingMessage},
           {json::object(), {{"base_model.model.model.embed_tokens.lora_embedding_B", tensor::zeros({64, 4})}},
            embeddingMessage},
           // Whole tables PEFT saves beside the adapter when the vocabulary was resized or the
           // embedding trained, and the rows of trainable tokens.
           {json::object(),
            {{"base_model.model.model.embed_tokens.weight", tensor::zeros({80, 64})},
             {"base_model.model.lm_head.weight", tensor::zeros({80, 64})}},
            "PEFT LORA with saved embedding layers (embed_tokens/lm_head weights)"},
           {{{"trainable_token_indices", {5, 7}}},
            {{"base_model.model.model.embed_tokens.token_adapter.trainable_tokens_delta", tensor::zeros({2, 64})}},
            "PEFT LORA with trainable_token_indices"},
           {json::object(),
            {{"base_model.model.model.embed_tokens.token_adapter.trainable_tokens_delta", tensor::zeros({2, 64})}},
            "PEFT LORA with trainable_token_indices"}}) {
    json config{{"r", 4}, {"lora_alpha", 8}, {"target_modules", {"q_proj"}}};
    config.update(row.extra);
    writeText(dir + "/adapter_config.json", config.dump());
    // Starting from the valid set each time keeps the row's additions as the sole reason for a
    // refusal.
    ArrayMap tensors = peft;
    tensors.insert(row.tensors.begin(), row.tensors.end());
    tensor::saveSafetensors(dir + "/adapter_model.safetensors", tensors);
    try {
      LoRAContainer::fromPEFT(dir, 1);
      ADD_FAILURE() << row.message;
    } catch (const ModelAdapterError& e) {
      // The comparison covers the message as well, so being refused for some other reason does not
      // count.
      EXPECT_EQ(e, ModelAdapterError::unsupportedAdapterType(row.message));
    }
  }

  // The tensor file still holds the trainable-token rows of the last refusal. Since the error must
  // name the adapter type, the type has to be judged before the tensors.
  writeText(dir + "/adapter_config.json",
            json{{"peft_type", "IA3"}, {"r", 4}, {"lora_alpha", 8}, {"target_modules", {"q_proj"}}}.dump());
  try {
    LoRAContainer::fromPEFT(dir, 1);
    ADD_FAILURE();
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e, ModelAdapterError::unsupportedAdapterType("PEFT adapter type IA3 (only LORA is supported)"));
  }
}

TEST(AdapterOnDecoder, DoRAOnAQuantizedDecoderFusesToItsOwnOutput) {
  auto model = adapterOnDecoderMakeModel(7, true);
  Array base = adapterOnDecoderLogits(*model);
  auto adapter = adapterOnDecoderFromDirectory(writeAdapter("qdora", adapterConfig("dora"), adapterTensors(true)));
  loadAdapter(*model, *adapter);
  // Over a quantized base the wrapper is the quantized variant, for both adapted layers.
  EXPECT_STREQ(model->model->layers[1]->attention->wq->kind(), "QDoRALinear");
  EXPECT_STREQ(model->model->layers[1]->mlp->down->kind(), "QDoRALinear");
  Array adapted = adapterOnDecoderLogits(*model);
  EXPECT_GT(maxAbsDiff(adapted, base), 1e-2f);
  unloadAdapter(*model, *adapter);
  // The packed weights must return untouched; quantizing them a second time on unload could
  // already change the logits.
  EXPECT_EQ(maxAbsDiff(adapterOnDecoderLogits(*model), base), 0.0f);
  fuseAdapter(*model, *adapter);
  // The fused layer stays quantized rather than turning into a float Linear.
  EXPECT_STREQ(model->model->layers[1]->attention->wq->kind(), "QuantizedLinear");
  // Re-quantizing the fused weight costs 4-bit rounding, nothing more.
  float scale = tensor::max(tensor::abs(adapted)).item<float>();
  // The error is relative to the largest adapted logit: if that is 5, a difference of up to 0.5
  // passes.
  EXPECT_LT(maxAbsDiff(adapterOnDecoderLogits(*model), adapted) / scale, 0.1f);
}

TEST(AdapterOnDecoder, BadAdapterFilesFailAndLeaveTheModelUnchanged) {
  auto model = adapterOnDecoderMakeModel();
  Array base = adapterOnDecoderLogits(*model);
  // Every failing case is compared with this list, because a wrapper left behind might not show in
  // the logits.
  const std::vector<std::string> plainKinds = kinds(*model);
  // Runs one failing load, tests the error with the given predicate and then confirms that layers
  // and logits are as before. The cases share one model, so anything a case left behind would also
  // disturb the ones after it.
  auto check = [&](const char* name, const std::function<void()>& run, const std::function<bool(const std::exception&)>& expected) {
    SCOPED_TRACE(name);
    try {
      run();
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_TRUE(expected(e)) << e.what();
    }
    EXPECT_EQ(kinds(*model), plainKinds);
    EXPECT_EQ(maxAbsDiff(adapterOnDecoderLogits(*model), base), 0.0f);
  };
  // Casting the address gives null for another type, where casting a reference would throw.
  auto isModuleError = [](const std::exception& e) { return dynamic_cast<const tensor::nn::ModuleError*>(&e) != nullptr; };
  auto loadFiles = [&](const char* name, const json& config, const ArrayMap& tensors) {
    // Name, config and tensors are copied because the closure runs after loadFiles has returned.
    // The adapter directory is written only when check calls it.
    return [&, name, config, tensors] { loadAdapter(*model, *adapterOnDecoderFromDirectory(writeAdapter(name, config, tensors))); };
  };

  ArrayMap wrongShape = adapterTensors();
  // q_proj has 64 inputs, so a first dimension of 63 cannot fit.
  wrongShape["model.layers.1.self_attn.q_proj.lora_a"] = tensor::zeros({63, 4});
  check("wrong shape", loadFiles("shape", adapterConfig(), wrongShape), isModuleError);
  ArrayMap unknownKey = adapterTensors();
  // The name ends in a parameter the wrapped layer does not have.
  unknownKey["model.layers.1.self_attn.q_proj.lora_c"] = tensor::zeros({4});
  check("unknown key", loadFiles("unknown", adapterConfig(), unknownKey), isModuleError);
  ArrayMap otherBlock = adapterTensors();
  // The shape would fit, but num_layers 1 leaves block 0 without adapter layers to receive it.
  otherBlock["model.layers.0.self_attn.q_proj.lora_a"] = tensor::zeros({64, 4});
  check("block not adapted", loadFiles("other", adapterConfig(), otherBlock), isModuleError);
  ArrayMap baseWeight = adapterTensors();
  // This name exists in the model and the shape matches, yet an adapter file must not overwrite
  // base weights.
  baseWeight["model.layers.1.self_attn.q_proj.weight"] = tensor::zeros({64, 64});
  check("base weight", loadFiles("base", adapterConfig(), baseWeight), isModuleError);
  ArrayMap integers = adapterTensors();
  // The shape is right and only the element type is wrong, so a check of shapes alone would let it
  // through.
  integers["model.layers.1.self_attn.q_proj.lora_b"] = tensor::zeros({4, 64}, tensor::int32);
  check("integer tensor", loadFiles("integers", adapterConfig(), integers), isModuleError);
  json emptyKeys = adapterConfig();
  // An empty list selects no layer, so the tensors in the file have nowhere to go and must not be
  // dropped silently.
  emptyKeys["lora_parameters"]["keys"] = json::array();
  check("no keys but tensors", loadFiles("nokeys", emptyKeys, adapterTensors()), isModuleError);

  // The remaining file cases share this folder and replace one file at a time, starting from a
  // valid pair.
  std::string dir = writeAdapter("malformed", adapterConfig(), adapterTensors());
  // The object is cut off after its second entry, so this is a syntax error; the next case is
  // valid JSON that lacks lora_parameters. Both have to surface as DecodingError.
  writeText(dir + "/adapter_config.json", "{\"num_layers\": 1, \"fine_tune_type\": \"lora\", ");
  check("malformed config", [&] { loadAdapter(*model, *adapterOnDecoderFromDirectory(dir)); },
        [](const std::exception& e) { return dynamic_cast<const DecodingError*>(&e) != nullptr; });
  writeText(dir + "/adapter_config.json", json{{"num_layers", 1}, {"fine_tune_type", "lora"}}.dump());
  check("missing parameters", [&] { loadAdapter(*model, *adapterOnDecoderFromDirectory(dir)); },
        [](const std::exception& e) { return dynamic_cast<const DecodingError*>(&e) != nullptr; });
  // Everything but the kind is valid here, so the kind alone must cause the refusal.
  writeText(dir + "/adapter_config.json", adapterConfig("full").dump());
  check("unknown kind", [&] { loadAdapter(*model, *adapterOnDecoderFromDirectory(dir)); }, [](const std::exception& e) {
    auto* a = dynamic_cast<const ModelAdapterError*>(&e);
    return a && *a == ModelAdapterError::unsupportedAdapterType("full");
  });
  // The configuration is made valid again so that the following errors can only come from the
  // tensor file.
  writeText(dir + "/adapter_config.json", adapterConfig().dump());
  writeText(dir + "/adapters.safetensors", "not a safetensors file at all");
  check("corrupt tensors", [&] { loadAdapter(*model, *adapterOnDecoderFromDirectory(dir)); },
        [](const std::exception& e) { return dynamic_cast<const tensor::Error*>(&e) != nullptr; });
  std::filesystem::remove(dir + "/adapters.safetensors");
  // The predicate accepts any exception: the test fixes that loading fails and the model survives,
  // not the type of the error.
  check("missing tensors", [&] { loadAdapter(*model, *adapterOnDecoderFromDirectory(dir)); }, [](const std::exception&) { return true; });

  // A selected path that holds a linear-family layer of another class cannot carry an adapter.
  auto rotated = HadamardQuantizedLinear::replacing(*model->model->layers[1]->attention->wq, 32, 4,
                                                    tensor::QuantizationMode::affine, SignedBlockHadamard(32));
  // Kept so that the plain layer can be put back. This case does not go through check, because the
  // model is altered on purpose and would not match plainKinds.
  auto original = model->model->layers[1]->attention->wq;
  model->model->layers[1]->attention->wq = rotated;
  try {
    // The tensor map is empty, so the error has to come from the class of the layer and not from
    // the weights.
    LoRAContainer(LoRAConfiguration::decode(adapterConfig()), {}).load(*model);
    ADD_FAILURE();
  } catch (const ModelAdapterError& e) {
    EXPECT_EQ(e, ModelAdapterError::unsupportedLayer("self_attn.q_proj", "HadamardQuantizedLinear"));
  }
  // down_proj is selected too and could have been wrapped. It must still be Linear, since a
  // refusal may not leave the model half adapted.
  EXPECT_STREQ(model->model->layers[1]->mlp->down->kind(), "Linear");
  model->model->layers[1]->attention->wq = original;
}

TEST(AdapterOnDecoder, PerformAlwaysReturnsToThePlainModel) {
  auto model = adapterOnDecoderMakeModel();
  Array base = adapterOnDecoderLogits(*model);
  ArrayMap tensors = adapterTensors();
  // Built in memory, without a directory, so this test does not depend on reading files.
  LoRAContainer adapter(LoRAConfiguration::decode(adapterConfig()), tensors);
  // The value returned by the body is passed through, and here it is the logits computed while the
  // adapter is in place.
  Array inside = performWithAdapter(*model, adapter, [&] { return adapterOnDecoderLogits(*model); });
  EXPECT_LT(maxAbsDiff(inside, adapterOnDecoderLogits(*referenceModel(tensors, 2.0f))), 1e-4f);
  EXPECT_EQ(maxAbsDiff(adapterOnDecoderLogits(*model), base), 0.0f);
  // The explicit return type is needed because the body only throws and would otherwise be deduced
  // as void. The error must reach the caller, and the checks after it show that the adapter was
  // still removed.
  EXPECT_THROW(performWithAdapter(*model, adapter, [&]() -> int { throw std::runtime_error("body failed"); }),
               std::runtime_error);
  EXPECT_STREQ(model->model->layers[1]->attention->wq->kind(), "Linear");
  EXPECT_EQ(maxAbsDiff(adapterOnDecoderLogits(*model), base), 0.0f);
}

TEST(AdapterOnDecoder, TrainingSetupLeavesOnlyAdapterTensorsTrainable) {
  // Over a quantized base too: its packed weights, scales and biases never train.
  for (bool quantized : {false, true}) {
    auto model = adapterOnDecoderMakeModel(7, quantized);
    LoRAConfiguration configuration = LoRAConfiguration::decode(adapterConfig("dora"));
    // Unlike loading, this adapts the model in place with newly made adapter tensors; the
    // container then reads its parameters from those layers.
    LoRAContainer container = LoRAContainer::from(*model, configuration);
    std::vector<std::string> trainable, saved;
    for (const auto& [k, v] : model->trainableParameters()) trainable.push_back(k);
    for (const auto& [k, v] : container.parameters()) saved.push_back(k);
    // The two lists must agree in both directions: a base weight left trainable or an adapter
    // tensor missing from the saved set would each break the equality.
    EXPECT_EQ(trainable, saved) << quantized;
    // DoRA has three tensors per layer, and two layers of one block are adapted, which makes six
    // names.
    EXPECT_EQ(saved, (std::vector<std::string>{"model.layers.1.mlp.down_proj.lora_a", "model.layers.1.mlp.down_proj.lora_b",
                                               "model.layers.1.mlp.down_proj.m", "model.layers.1.self_attn.q_proj.lora_a",
                                               "model.layers.1.self_attn.q_proj.lora_b", "model.layers.1.self_attn.q_proj.m"}))
        << quantized;
    if (quantized) EXPECT_STREQ(model->model->layers[1]->attention->wq->kind(), "QDoRALinear");
  }
  LoRAConfiguration configuration = LoRAConfiguration::decode(adapterConfig("dora"));
  auto model = adapterOnDecoderMakeModel();
  LoRAContainer container = LoRAContainer::from(*model, configuration);
  // What it holds is exactly what an adapter directory of the same format loads.
  auto fresh = adapterOnDecoderMakeModel();
  // The configuration is encoded back into the file instead of reusing adapterConfig, so the round
  // trip covers encode as well. It loads into a fresh model because the layers of the first one
  // are already replaced.
  std::string dir = writeAdapter("trained", configuration.encode(), container.parameters());
  EXPECT_NO_THROW(loadAdapter(*fresh, *adapterOnDecoderFromDirectory(dir)));
}

} // namespace
} // namespace pellucor
