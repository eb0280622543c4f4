// "config.json" of every text and vision-language family, and the processor configurations of
// the vision-language ones. The first two bytes pick the row of the combined table (text families,
// then vision-language families, then processor classes); the rest is the configuration. A
// creator either builds its model (or processor) or throws; it never crashes.
//
// The configuration is read as JSON5 and its sizes are brought down before the creator sees it
// (integers to at most 256 either way, lists to 64 entries): the decoders take sizes as they are
// and would build large models, which is the loader's memory check's business and not this
// target's. Wrong types pass unchanged.
//
// With BRINDLE_FUZZ_WRITE_SEED=<folder> set, the target first writes one small configuration per
// row there (the seeds of its corpus) and exits.
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorLLM/LLMTypeRegistry.h"
#include "PellucorVLM/VLMProcessorTypeRegistry.h"
#include "PellucorVLM/VLMTypeRegistry.h"
#include "../../PellucorVLM/VLMTestSupport.h"
#include "../FuzzSupport.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace pellucor;

namespace {

struct Row {
  enum Kind { text, vision, processor } kind;
  std::string type;
};

const std::vector<Row>& rows() {
  static const std::vector<Row> table = [] {
    std::vector<Row> r;
    for (const auto& row : LLMTypeRegistry::builtInRows()) r.push_back({Row::text, row.modelType});
    for (const auto& t : VLMTypeRegistry::builtInModelTypes()) r.push_back({Row::vision, t});
    for (const auto& t : VLMProcessorTypeRegistry::builtInProcessorTypes()) r.push_back({Row::processor, t});
    return r;
  }();
  return table;
}

// Sizes brought down to at most 256 (either sign) and lists to 64 entries, recursively.
void clampSizes(nlohmann::json& j, int depth = 0) {
  if (depth > 32) {
    j = nullptr;
  } else if (j.is_number_integer()) {
    const std::int64_t v = j.is_number_unsigned() ? std::int64_t(std::min<std::uint64_t>(j.get<std::uint64_t>(), 256))
                                                  : j.get<std::int64_t>();
    j = std::clamp<std::int64_t>(v, -256, 256);
  } else if (j.is_number_float()) {
    const double v = j.get<double>();
    if (std::isfinite(v) && std::fabs(v) > 256) j = v > 0 ? 256.5 : -256.5;
  } else if (j.is_structured()) {
    if (j.is_array() && j.size() > 64) j.erase(j.begin() + 64, j.end());
    for (auto& v : j) clampSizes(v, depth + 1);
  }
}

// A small decoder of the common shape, which most families take or nearly take.
nlohmann::json seedConfiguration(const Row& row) {
  if (row.kind == Row::processor)
    return {{"processor_class", row.type}, {"image_processor_type", row.type}, {"patch_size", 2},
            {"merge_size", 2}, {"temporal_patch_size", 1}, {"image_mean", {0.5, 0.5, 0.5}},
            {"image_std", {0.5, 0.5, 0.5}}, {"size", {{"shortest_edge", 8}, {"longest_edge", 64}}}};
  nlohmann::json text = {{"model_type", row.type}, {"hidden_size", 32}, {"num_hidden_layers", 1},
                         {"intermediate_size", 64}, {"num_attention_heads", 2}, {"num_key_value_heads", 1},
                         {"head_dim", 16}, {"vocab_size", 64}, {"rms_norm_eps", 1e-5}, {"rope_theta", 10000.0},
                         {"max_position_embeddings", 128}, {"tie_word_embeddings", true}};
  if (row.kind == Row::text) return text;
  return {{"model_type", row.type}, {"text_config", text},
          {"vision_config", {{"hidden_size", 16}, {"depth", 1}, {"num_hidden_layers", 1}, {"intermediate_size", 32},
                             {"num_attention_heads", 2}, {"patch_size", 2}, {"image_size", 8}, {"num_channels", 3}}}};
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  brindle::fuzz::writeSeedsIfAsked([](const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    for (std::size_t i = 0; i < rows().size(); ++i) {
      std::ofstream out(dir / (rows()[i].type + ".json"), std::ios::binary);
      out << char(i & 0xff) << char(i >> 8) << seedConfiguration(rows()[i]).dump();
    }
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const Row& row = rows()[(data[0] | data[1] << 8) % rows().size()];
  nlohmann::json parsed;
  try {
    parsed = json5().parse(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
  } catch (const std::exception&) {
    return 0; // the lenient reader has a fuzzer of its own
  }
  clampSizes(parsed);
  const std::string bytes = parsed.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  static const auto tokenizer = testing::VisionTokenizer::make();
  try {
    switch (row.kind) {
    case Row::text: (void)LLMTypeRegistry::shared().createModel(bytes, row.type); break;
    case Row::vision: (void)VLMTypeRegistry::shared().createModel(bytes, row.type); break;
    case Row::processor: (void)VLMProcessorTypeRegistry::shared().createModel(bytes, row.type, tokenizer); break;
    }
  } catch (const std::exception&) {
  }
  return 0;
}
