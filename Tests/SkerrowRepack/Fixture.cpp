/*
 * Builds a small synthetic checkpoint split over two safetensors shards, with its config,
 * tokenizer and optional index, as files for a loopback server. The tensors are first listed by
 * name, dtype and shape; the header and the data are then both derived from that list in the same
 * order, which keeps the offsets right. Tensor bytes are computed from the name and the position,
 * so a test can work out any expected byte without a stored copy. Shards are either held in memory
 * or streamed to disk.
 */
#include "Fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace skerrow::testing {

// An empty shape counts as one element, since the product starts at 1. Dtypes other than U32 and
// F32 count as two bytes, so BF16 {16, 16} gives 512.
uint64_t FixtureTensor::bytes() const {
  uint64_t n = 1;
  for (auto d : shape) n *= d;
  return n * (dtype == "U32" || dtype == "F32" ? 4 : 2);
}

// Hashes the name, then mixes in the index of the 8-byte word that holds the position and picks
// one byte of the result. Only offset + i matters, not where a call starts, so a tensor filled in
// pieces of any length equals one filled at once.
void fillTensorBytes(const std::string& name, uint64_t offset, char* out, uint64_t count) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) h = (h ^ static_cast<uint8_t>(c)) * 1099511628211ull;
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t x = h ^ ((offset + i) >> 3) * 0x9E3779B97F4A7C15ull;
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 32;
    out[i] = static_cast<char>(x >> (8 * ((offset + i) & 7)));
  }
}

// The data_offsets count from the end of the header, in the order of the vector. The JSON object
// sorts its keys, so the order of names in the text says nothing about the order of the data.
std::string safetensorsHeader(const std::vector<FixtureTensor>& tensors) {
  nlohmann::json h = nlohmann::json::object();
  h["__metadata__"] = {{"format", "mlx"}};
  uint64_t at = 0;
  for (const auto& t : tensors) {
    h[t.name] = {{"dtype", t.dtype}, {"shape", t.shape}, {"data_offsets", {at, at + t.bytes()}}};
    at += t.bytes();
  }
  std::string json = h.dump();
  while (json.size() % 8) json += ' ';
  std::string out(8, '\0');
  // The length is taken after the padding and written with the low byte first; a reader adds 8 to
  // it to find the data.
  uint64_t n = json.size();
  for (int i = 0; i < 8; ++i) out[static_cast<size_t>(i)] = static_cast<char>(n >> (8 * i));
  return out + json;
}

// Adds the three tensors of a 4-bit weight. A U32 word packs eight values and a group of 64 has
// one scale and one bias: 64 columns give 8 words and 1 scale. For 32 columns cols / 64 would be
// 0, hence the minimum of 1.
static void quantized(std::vector<FixtureTensor>& out, const std::string& base, std::vector<uint64_t> leading, uint64_t rows,
                      uint64_t cols) {
  auto shape = [&](uint64_t last) {
    std::vector<uint64_t> s = leading;
    s.push_back(rows);
    s.push_back(last);
    return s;
  };
  out.push_back({base + ".weight", "U32", shape(cols * 4 / 32)});
  out.push_back({base + ".scales", "BF16", shape(std::max<uint64_t>(1, cols / 64))});
  out.push_back({base + ".biases", "BF16", shape(std::max<uint64_t>(1, cols / 64))});
}

Fixture makeGemmaFixture(const FixtureShape& s, const std::string& seedText) {
  Fixture fx;
  const uint64_t H = static_cast<uint64_t>(s.hidden), M = static_cast<uint64_t>(s.moeIntermediate),
                 E = static_cast<uint64_t>(s.experts);
  std::vector<FixtureTensor> a, b;
  quantized(a, "language_model.model.embed_tokens", {}, 128, H);
  for (int64_t l = 0; l < s.layers; ++l) {
    std::string p = "language_model.model.layers." + std::to_string(l);
    // Even layers go to the first shard and odd ones to the second, so the layers are spread over
    // both.
    auto& shard = l % 2 ? b : a;
    quantized(shard, p + ".self_attn.q_proj", {}, H, H);
    shard.push_back({p + ".input_layernorm.weight", "BF16", {H}});
    shard.push_back({p + ".router.proj.weight", "BF16", {E, H}});
    // The leading dimension E stacks the experts in one tensor; down_proj swaps rows and columns
    // because it maps back to the hidden size.
    quantized(shard, p + ".experts.switch_glu.gate_proj", {E}, M, H);
    quantized(shard, p + ".experts.switch_glu.up_proj", {E}, M, H);
    quantized(shard, p + ".experts.switch_glu.down_proj", {E}, H, M);
  }
  b.push_back({"language_model.model.norm.weight", "BF16", {H}});
  if (s.withVision) {
    std::vector<FixtureTensor> v;
    quantized(v, "vision_tower.patch_embedder.input_proj", {}, 16, 64);
    v.push_back({"vision_tower.encoder.layers.0.attn.weight", "BF16", {16, 16}});
    v.push_back({"vision_tower.encoder.layers.10.attn.weight", "BF16", {16, 16}});
    v.push_back({"vision_tower.std_bias", "BF16", {16}});
    quantized(v, "embed_vision.embedding_projection", {}, H, 64);
    for (const auto& t : v) {
      fx.visionTensorCount += 1;
      fx.visionBytes += t.bytes();
    }
    // Splits the vision tensors after the first quantized triple, so that they too lie in both
    // shards.
    a.insert(a.end(), v.begin(), v.begin() + 3);
    b.insert(b.end(), v.begin() + 3, v.end());
  }
  fx.shards[s.withIndex ? "model-00001-of-00002.safetensors" : "model-00000.safetensors"] = a;
  fx.shards[s.withIndex ? "model-00002-of-00002.safetensors" : "model-00001.safetensors"] = b;
  nlohmann::json weightMap = nlohmann::json::object();
  uint64_t total = 0;
  for (const auto& [shard, tensors] : fx.shards) {
    if (!s.shardDirectory.empty()) {
      std::string path = s.shardDirectory + "/" + shard;
      uint64_t size = writeShardToDisk(path, tensors);
      for (const auto& t : tensors) {
        weightMap[t.name] = shard;
        total += t.bytes();
      }
      fx.files[shard] = {"", path, size, true};
      continue;
    }
    std::string bytes = safetensorsHeader(tensors);
    for (const auto& t : tensors) {
      std::string data(t.bytes(), '\0');
      // The seed text changes the bytes while names, shapes and offsets stay the same.
      fillTensorBytes(seedText + t.name, 0, data.data(), data.size());
      bytes += data;
      weightMap[t.name] = shard;
      total += t.bytes();
    }
    fx.files[shard] = {bytes, "", 0, true};
  }
  nlohmann::json layerTypes = nlohmann::json::array();
  for (int64_t l = 0; l < s.layers; ++l) layerTypes.push_back(l % 2 ? "full_attention" : "sliding_attention");
  // The group size of 64 and the 4 bits must agree with the shapes that quantized() makes.
  nlohmann::json config = {
      {"model_type", "gemma4"},
      {"quantization", {{"group_size", 64}, {"bits", 4}, {"mode", "affine"}}},
      {"text_config",
       {{"hidden_size", H}, {"intermediate_size", 32}, {"moe_intermediate_size", M}, {"num_attention_heads", 2},
        {"num_key_value_heads", 1}, {"num_global_key_value_heads", 1}, {"head_dim", 32}, {"global_head_dim", 32},
        {"vocab_size", 128}, {"sliding_window", 16}, {"final_logit_softcapping", 30.0}, {"num_hidden_layers", s.layers},
        {"num_experts", E}, {"top_k_experts", 2}, {"layer_types", layerTypes}}}};
  fx.configJSON = config.dump(2);
  fx.files["config.json"] = {fx.configJSON, "", 0, false};
  if (s.withIndex) {
    nlohmann::json index = {{"metadata", {{"total_size", total}}}, {"weight_map", weightMap}};
    // Trailing spaces make the index file differ for seeds of different length without changing
    // its JSON meaning.
    fx.files["model.safetensors.index.json"] = {index.dump(2) + std::string(seedText.size(), ' '), "", 0, false};
  }
  fx.files["tokenizer.json"] = {"{\"model\": {\"type\": \"BPE\"}, \"added_tokens\": []}", "", 0, true};
  fx.files["tokenizer_config.json"] = {"{\"bos_token\": \"<bos>\"}", "", 0, false};
  fx.files["chat_template.jinja"] = {"{{ messages }}", "", 0, false};
  fx.files["processor_config.json"] = {"{\"image_seq_length\": 280}", "", 0, false};
  return fx;
}

uint64_t writeShardToDisk(const std::string& path, const std::vector<FixtureTensor>& tensors) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  std::string header = safetensorsHeader(tensors);
  uint64_t at = 0;
  ::pwrite(fd, header.data(), header.size(), 0);
  at = header.size();
  // One 4 MiB buffer serves the whole shard, so memory use does not grow with the tensors.
  std::string chunk(1 << 22, '\0');
  for (const auto& t : tensors) {
    for (uint64_t done = 0; done < t.bytes();) {
      uint64_t n = std::min<uint64_t>(chunk.size(), t.bytes() - done);
      // Passing the bytes already done as the offset lets each piece continue the tensor's
      // sequence.
      fillTensorBytes(t.name, done, chunk.data(), n);
      ::pwrite(fd, chunk.data(), n, static_cast<off_t>(at));
      at += n;
      done += n;
    }
  }
  ::close(fd);
  return at;
}

}  // namespace skerrow::testing
