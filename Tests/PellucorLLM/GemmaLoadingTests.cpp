// The Gemma decoders loaded end to end through the text-model factory from directories in the
// published multimodal layouts: text settings under "text_config", text tensors under the
// checkpoint's language-model prefix beside vision and audio tensors that no module takes. The
// loaded model generates.
#include "DecoderTestSupport.h"
#include "PellucorCommon/Generation/Generate.h"
#include "PellucorCommon/HuggingFaceTokenizerLoader.h"
#include "PellucorLLM/LLMModelFactory.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorLLM/Models/Gemma3Text.h"
#include "PellucorLLM/Models/Gemma3nText.h"
#include "PellucorLLM/Models/Gemma4.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace pellucor {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using tensor::Array;

/// A word-level tokenizer with a chat template, small enough to write inline.
void gemmaLoadingWriteSmallTokenizer(const fs::path& dir) {
  std::ofstream(dir / "tokenizer.json") << R"({
    "added_tokens": [{"id": 3, "content": "</s>", "lstrip": false, "rstrip": false, "normalized": false,
                      "special": true, "single_word": false}],
    "pre_tokenizer": {"type": "WhitespaceSplit"},
    "model": {"type": "WordLevel", "vocab": {"<unk>": 0, "user": 1, "hello": 2, "world": 4}, "unk_token": "<unk>"}})";
  std::ofstream(dir / "tokenizer_config.json")
      << json{{"eos_token", "</s>"}, {"unk_token", "<unk>"},
              {"chat_template", "{% for m in messages %}{{ m.role }} {{ m.content }} {% endfor %}"}}
             .dump();
}

struct Layout {
  std::string name;
  json config;                                            // the published config.json
  std::function<std::shared_ptr<LanguageModel>()> make;   // the model the factory should build
  std::function<std::string(const std::string&)> publish; // module path → published name
};

/// Writes the layout's directory (random weights under published names, plus media tensors),
/// loads it through the factory and generates a few tokens greedily.
void expectLoadsAndGenerates(const Layout& layout) {
  SCOPED_TRACE(layout.name);
  auto dir = fs::path(testing::decoderScratch(layout.name));
  fs::remove_all(dir);
  fs::create_directories(dir);
  gemmaLoadingWriteSmallTokenizer(dir);
  std::ofstream(dir / "config.json") << layout.config.dump();
  tensor::random::seed(121);
  tensor::nn::ArrayMap weights;
  for (const auto& [path, w] : layout.make()->parameters())
    weights[layout.publish(path)] = tensor::asType(tensor::multiply(tensor::random::normal(w.shape()), Array(0.2f)), w.dtype());
  weights["model.vision_tower.encoder.weight"] = tensor::zeros({3, 5});
  weights["model.audio_tower.conv.weight"] = tensor::zeros({2});
  tensor::saveSafetensors((dir / "model.safetensors").string(), weights, {{"format", "mlx"}});

  ModelContext context = LLMModelFactory::shared().load(ResolvedModelConfiguration::forDirectory(dir.string()),
                                                        HuggingFaceTokenizerLoader());
  EXPECT_STREQ(context.model->kind(), layout.make()->kind());
  GenerateParameters parameters;
  parameters.temperature = 0;
  parameters.maxTokens = 6;
  LMInput input = context.processor->prepare(UserInput("hello world hello"));
  auto result = generate(input, parameters, context, [](const std::vector<TokenId>&) { return GenerateDisposition::more; });
  EXPECT_FALSE(result.tokenIds.empty());
}

json gemma3Text() {
  return json{{"model_type", "gemma3_text"}, {"hidden_size", 64}, {"num_hidden_layers", 3},
              {"intermediate_size", 96}, {"num_attention_heads", 4}, {"num_key_value_heads", 2},
              {"head_dim", 16}, {"vocab_size", 80}, {"sliding_window", 4}, {"sliding_window_pattern", 3}};
}

TEST(GemmaLoading, Gemma3VisionLanguageCheckpoint) {
  json config{{"model_type", "gemma3"}, {"vision_config", {{"hidden_size", 8}}}, {"text_config", gemma3Text()}};
  expectLoadsAndGenerates({"gemma3", config,
                           [] { return std::make_shared<Gemma3TextModel>(Gemma3TextConfiguration::decode(gemma3Text())); },
                           // A tied checkpoint: the head is filled from the embedding.
                           [](const std::string& path) {
                             return path == "lm_head.weight" ? std::string("language_model.model.embed_tokens.weight")
                                                             : "language_model." + path;
                           }});
}

json gemma3nText() {
  return json{{"model_type", "gemma3n"}, {"hidden_size", 64}, {"num_hidden_layers", 3}, {"intermediate_size", 96},
              {"num_attention_heads", 4}, {"head_dim", 16}, {"rms_norm_eps", 1e-6}, {"vocab_size", 80},
              {"num_key_value_heads", 2}, {"num_kv_shared_layers", 1}, {"vocab_size_per_layer_input", 80},
              {"sliding_window", 4}, {"max_position_embeddings", 512}, {"rope_local_base_freq", 10000.0},
              {"rope_theta", 1000000.0}, {"final_logit_softcapping", 30.0},
              {"layer_types", {"sliding_attention", "full_attention", "sliding_attention"}},
              {"hidden_size_per_layer_input", 8}, {"altup_num_inputs", 2}, {"altup_correct_scale", true},
              {"altup_active_idx", 0}, {"laurel_rank", 8}};
}

TEST(GemmaLoading, Gemma3nMultimodalCheckpoint) {
  json text = gemma3nText();
  json config{{"model_type", "gemma3n"}, {"audio_config", json::object()}, {"text_config", text}};
  expectLoadsAndGenerates({"gemma3n", config,
                           [text] { return std::make_shared<Gemma3nTextModel>(Gemma3nTextConfiguration::decode(text)); },
                           [](const std::string& path) { return "model." + path; }});
}

TEST(GemmaLoading, Gemma4MultimodalCheckpoint) {
  json text{{"hidden_size", 64}, {"num_hidden_layers", 4}, {"intermediate_size", 96}, {"num_attention_heads", 4},
            {"num_key_value_heads", 2}, {"head_dim", 16}, {"global_head_dim", 32}, {"vocab_size_per_layer_input", 80},
            {"num_kv_shared_layers", 2}, {"hidden_size_per_layer_input", 8}, {"sliding_window", 4},
            {"sliding_window_pattern", 2}};
  json config{{"model_type", "gemma4"}, {"vocab_size", 80}, {"text_config", text}};
  expectLoadsAndGenerates({"gemma4", config, [config] { return std::make_shared<Gemma4Model>(Gemma4Configuration::decode(config)); },
                           // language_model.model.X is published as model.language_model.X.
                           [](const std::string& path) {
                             return "model.language_model." + path.substr(std::string("language_model.model.").size());
                           }});
}

// A rotary base that can only give NaN or infinite angles is refused at load with the key that
// holds it: the sliding layers' own base is named as itself, not as rope_theta.
TEST(GemmaLoading, ABadRotaryBaseIsRefusedUnderItsOwnKey) {
  for (const json& base : {gemma3Text(), gemma3nText()}) {
    for (const char* key : {"rope_theta", "rope_local_base_freq"}) {
      for (double value : {-1.0, 0.0}) {
        json config = base;
        config[key] = value;
        std::string what = "(nothing thrown)";
        try {
          LLMTypeRegistry::shared().createModel(config.dump(), config["model_type"]);
        } catch (const ModelFactoryError& error) {
          EXPECT_EQ(error.kind(), ModelFactoryError::Case::invalidConfiguration);
          what = error.what();
        }
        EXPECT_NE(what.find(std::string(key) + " must be a positive finite number"), std::string::npos)
            << config["model_type"] << " " << key << " " << value << ": " << what;
      }
    }
  }
}

} // namespace
} // namespace pellucor
