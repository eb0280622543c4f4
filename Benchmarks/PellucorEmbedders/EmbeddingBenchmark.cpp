// What embedding costs on the CPU: text batches through a small random EmbeddingGemma 2 model
// (embeddings per second), one long input that takes the windowed sliding attention, and the
// media preprocessing of a photo and of a 30-second audio clip.

#include "PellucorVLM/Embeddings/EmbeddingGemma2AudioProcessor.h"
#include "PellucorVLM/Embeddings/EmbeddingGemma2Embedding.h"
#include "PellucorVLM/Embeddings/EmbeddingGemma2ImageProcessor.h"

#include "Tensor/Ops.h"
#include "Tensor/Random.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

using namespace pellucor;

namespace {

/// Each word a token id from 3 up, by hash.
class HashTokenizer : public Tokenizer {
public:
  // The flag is ignored and no <bos> or <eos> is added, so a text gives exactly one id per
  // whitespace-separated word.
  std::vector<TokenId> encode(std::string_view text, bool) const override {
    std::vector<TokenId> ids;
    std::istringstream words{std::string(text)};
    // The ids run from 3 to 4002: above the 1 and 2 of <bos> and <eos>, and below the 4096 of
    // vocab_size in smallModel. Raising the modulus past 4093 would produce ids outside the
    // embedding table. Two words may share an id.
    for (std::string word; words >> word;) ids.push_back(3 + TokenId(std::hash<std::string>{}(word) % 4000));
    return ids;
  }
  std::string decode(std::span<const TokenId>, bool) const override { return {}; }
  std::optional<TokenId> convertTokenToId(std::string_view token) const override {
    return token == "<bos>" ? std::optional<TokenId>(1) : token == "<eos>" ? std::optional<TokenId>(2) : std::nullopt;
  }
  std::optional<std::string> convertIdToToken(TokenId) const override { return std::nullopt; }
  std::optional<std::string> bosToken() const override { return "<bos>"; }
  std::optional<std::string> eosToken() const override { return "<eos>"; }
  std::optional<std::string> unknownToken() const override { return std::nullopt; }
  std::vector<TokenId> applyChatTemplate(const nlohmann::json&, const nlohmann::json*, const nlohmann::json*) const override {
    return {};
  }
};

/// Hidden 256, 6 layers (every third global), window 128, 4 heads of 64 over 1 key-value head.
std::shared_ptr<EmbeddingGemma2Embedding> smallModel() {
  // The values depend on one another: layer_types has one entry for each of the 6 layers,
  // rope_parameters has one entry for each kind of layer named there, and vocab_size has to stay
  // above the largest id of HashTokenizer.
  nlohmann::json text = {{"hidden_size", 256},
                         {"num_hidden_layers", 6},
                         {"num_attention_heads", 4},
                         {"num_key_value_heads", 1},
                         {"head_dim", 64},
                         {"intermediate_size", 1024},
                         {"hidden_size_per_layer_input", 64},
                         {"embedding_dim", 256},
                         {"vocab_size", 4096},
                         {"rms_norm_eps", 1e-6},
                         {"sliding_window", 128},
                         {"layer_types", {"sliding_attention", "sliding_attention", "full_attention", "sliding_attention",
                                          "sliding_attention", "full_attention"}},
                         {"rope_parameters",
                          {{"full_attention", {{"rope_theta", 1000000.0}}}, {"sliding_attention", {{"rope_theta", 10000.0}}}}}};
  auto core = std::make_shared<EmbeddingGemma2>(EmbeddingGemma2Configuration::decode(text));
  // Seeding on every call, before the first draw, restarts the random sequence, so the benchmarks
  // do not depend on which of them ran earlier.
  tensor::random::seed(1);
  tensor::nn::ArrayMap weights;
  // Parameters with "norm" or "scalar" anywhere in their name become ones; the rest become normal
  // draws scaled by 0.05. The match is by name alone, so a renamed parameter can change groups.
  for (const auto& [key, value] : core->parameters())
    weights[key] = key.find("norm") != std::string::npos || key.find("scalar") != std::string::npos
                       ? tensor::ones(value.shape())
                       : tensor::multiply(tensor::random::normal(value.shape()), tensor::Array(0.05f));
  core->update(weights);
  // Computes the weights now; otherwise the first timed embed would also pay for drawing them.
  core->evalParameters();
  return std::make_shared<EmbeddingGemma2Embedding>(core, std::make_shared<HashTokenizer>(), "");
}

std::string sentence(int64_t words, int64_t seed) {
  std::string s;
  for (int64_t i = 0; i < words; ++i) {
    s.push_back('w');
    // Seed 3 gives w393, w410, w427 and so on. As 997 is prime, a word comes back only after 997
    // others, so a text of 4096 words runs through the whole set about four times.
    s.append(std::to_string((seed * 131 + i * 17) % 997));
    s.push_back(' ');
  }
  return s;
}

void textBatch(benchmark::State& state) {
  auto model = smallModel();
  std::vector<EmbeddingInput> inputs;
  // Lengths cycle from 16 to 31 words, so a batch mixes them: one input has 16 words, while 32
  // inputs hold each length twice.
  for (int64_t i = 0; i < state.range(0); ++i) inputs.push_back(EmbeddingInput::text(sentence(16 + i % 16, i)));
  for (auto _ : state) benchmark::DoNotOptimize(model->embed(inputs, EmbeddingTask::searchQuery));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["embeddings/s"] = benchmark::Counter(double(state.iterations() * state.range(0)), benchmark::Counter::kIsRate);
}
BENCHMARK(textBatch)->Arg(1)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond)->UseRealTime();

void longDocument(benchmark::State& state) {
  auto model = smallModel();
  const EmbeddingInput input = EmbeddingInput::text(sentence(state.range(0), 3));
  for (auto _ : state) benchmark::DoNotOptimize(model->embed({input}, EmbeddingTask::document));
  // Items are words here, not inputs as in textBatch, so the two rates cannot be compared
  // directly.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
// Both lengths exceed the sliding window of 128: they are 4 and 32 windows long.
BENCHMARK(longDocument)->Arg(512)->Arg(4096)->Unit(benchmark::kMillisecond)->UseRealTime();

void photoPixels(benchmark::State& state) {
  Bitmap b{state.range(0), state.range(1), std::vector<uint8_t>(size_t(state.range(0) * state.range(1) * 4))};
  // Fills the image with a repeatable pattern that needs no generator: bits 24 to 31 of the
  // product, so byte 1 is 158 and byte 2 is 60.
  for (size_t i = 0; i < b.rgba.size(); ++i) b.rgba[i] = uint8_t((i * 2654435761u) >> 24);
  EmbeddingGemma2ImageProcessor processor{Gemma4ProcessorConfiguration{}};
  const auto image = UserInputImage::bitmap(b);
  for (auto _ : state) {
    auto pixels = processor.pixels(image).pixels;
    // Arrays are computed on demand, so without this the loop would time little more than setting
    // the work up.
    pixels.eval();
    benchmark::DoNotOptimize(pixels);
  }
}
BENCHMARK(photoPixels)->Args({1920, 1080})->Args({4032, 3024})->Unit(benchmark::kMillisecond)->UseRealTime();

void audioFeatures(benchmark::State& state) {
  const auto dir = std::filesystem::temp_directory_path() / "bench-embeddings-audio";
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the processor reads it.
  std::ofstream(dir / "processor_config.json") << R"({"feature_extractor": {"feature_size": 128, "sampling_rate": 16000,
    "frame_length": 512, "hop_length": 160, "fft_length": 1024, "min_frequency": 125, "max_frequency": 7600, "mel_floor": 0.001}})";
  EmbeddingGemma2AudioProcessor processor(dir.string());
  // The directory goes once the processor is built, so features() must not need anything from it.
  std::filesystem::remove_all(dir);
  tensor::random::seed(2);
  // At the 16000 Hz configured above, 480000 samples are 30 seconds, or 3000 hops of 160.
  const tensor::Array clip = tensor::random::normal({480000});
  for (auto _ : state) {
    auto features = processor.features(clip);
    features.eval();
    benchmark::DoNotOptimize(features);
  }
}
BENCHMARK(audioFeatures)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
