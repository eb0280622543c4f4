// Planning without the network: headers, classification errors, the canonical index, range
// coalescing, the checkpoint file and the retry policy.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <fstream>
#include <functional>
#include <tuple>
#include <map>
#include <optional>
#include <thread>

#include "SkerrowFormat/JsonSupport.h"
#include "SkerrowRepackCore/ArchInfo.h"
#include "SkerrowRepackCore/IndexLoader.h"
#include "SkerrowRepackCore/InstallLock.h"
#include "SkerrowRepackCore/RangeCopyPlanner.h"
#include "SkerrowRepackCore/Remote/HttpUtil.h"
#include "SkerrowRepackCore/Remote/RemoteDownloadSession.h"
#include "SkerrowRepackCore/Remote/RemoteInstallCheckpoint.h"
#include "SkerrowRepackCore/Remote/RemoteRetryPolicy.h"
#include "SkerrowRepackCore/RepackPlan.h"
#include "SkerrowRepackCore/Sha256Stream.h"
#include "SkerrowRepackCore/TarnelDirectoryAccess.h"
#include "SkerrowRepackCore/WriterCore.h"
#include "ResidentPages.h"
#include "TestSupport.h"

namespace skerrow::testing {
namespace {

SourceTensor tensor(const std::string& name, SourceTensor::Dtype dtype, std::vector<uint64_t> shape, uint64_t size,
                    uint64_t offset = 100) {
  return {name, "s.safetensors", dtype, std::move(shape), offset, size};
}

ArchInfo tinyGemma() {
  ArchInfo a;
  a.family = RepackModelFamily::gemma4;
  a.numLayers = 2;
  a.numExperts = 4;
  return a;
}

std::string planError(const std::vector<SourceTensor>& tensors) {
  IndexLoader::SourceMetadata m;
  try {
    RepackPlan::build(m, {Safetensors::Header{tensors}}, tinyGemma(), "/out.partial");
  } catch (const RepackError& e) {
    return e.what();
  }
  return "";
}

RepackPlan plan(const std::vector<SourceTensor>& tensors) {
  IndexLoader::SourceMetadata m;
  return RepackPlan::build(m, {Safetensors::Header{tensors}}, tinyGemma(), "/out.partial");
}

std::vector<std::string> residentNames(const RepackPlan& p) {
  std::vector<std::string> out;
  for (const auto& e : p.resident.entries) out.push_back(e.name);
  return out;
}

TEST(RepackPlanning, UnknownPrefixesFailAndTowersAreDropped) {
  using D = SourceTensor::Dtype;
  EXPECT_EQ(planError({tensor("lm_head.weight", D::bf16, {2}, 4)}), "unknown tensor prefix: lm_head.weight");
  EXPECT_EQ(planError({tensor("vision_tower.x.weight", D::bf16, {2}, 4), tensor("vision_tower.x.scales", D::bf16, {2}, 4)}), "");
}

// A packed row so wide that its element count would wrap is refused, resident or expert.
TEST(RepackPlanning, PackedRowsTooWideToUnpackAreRefused) {
  using D = SourceTensor::Dtype;
  const uint64_t wide = 1ull << 59;
  const std::string attention = "language_model.model.layers.0.self_attn.q_proj";
  const std::string experts = "language_model.model.layers.0.experts.switch_glu.";
  auto quantized = [&](const std::string& base, std::vector<uint64_t> shape, uint64_t bytes) {
    return std::vector<SourceTensor>{tensor(base + ".weight", D::u32, std::move(shape), bytes),
                                     tensor(base + ".scales", D::bf16, {4, 1, 1}, 8), tensor(base + ".biases", D::bf16, {4, 1, 1}, 8)};
  };
  std::vector<SourceTensor> resident = quantized(attention, {1, wide}, wide * 4);
  std::vector<SourceTensor> expert = quantized(experts + "gate_proj", {4, 1, wide}, wide * 16);
  for (const char* role : {"up_proj", "down_proj"})
    for (auto& t : quantized(experts + role, {4, 1, 8}, 128)) expert.push_back(t);
  EXPECT_EQ(planError(resident), "shape mismatch for " + attention + ".weight: dimension too large");
  EXPECT_EQ(planError(expert), "shape mismatch for " + experts + "gate_proj.weight: dimension too large");
}

// Names that fit no expert bundle stay in the pack as resident tensors, a companion without its
// weight goes nowhere, and a shape of more than four dimensions keeps its first four.
// Placement rules at their edges: an orphan companion goes nowhere, an expert name past the layer
// count stays resident, a half bundle is refused with its map, the later shard wins, and file
// numbers are not truncated past 99.
TEST(RepackPlanning, OrphansOutOfRangeExpertsBundlesShardsAndWideFileNumbers) {
  using D = SourceTensor::Dtype;
  const std::string norm = "language_model.model.norm.weight";
  EXPECT_EQ(residentNames(plan({tensor(norm, D::bf16, {8}, 16),
                                tensor("language_model.model.layers.0.self_attn.q_proj.scales", D::bf16, {2}, 4)})),
            std::vector<std::string>{norm});
  const std::string farExpert = "language_model.model.layers.5.experts.switch_glu.gate_proj.weight";
  EXPECT_EQ(residentNames(plan({tensor(farExpert, D::bf16, {8}, 16)})), std::vector<std::string>{farExpert});
  const std::string gate = "language_model.model.layers.1.experts.switch_glu.gate_proj.weight";
  EXPECT_EQ(planError({tensor(gate, D::u32, {4, 8, 2}, 256)}),
            "configuration invalid: layer 1 routed-expert bundle incomplete: [\"gate\": \"" + gate + "\"]");

  IndexLoader::SourceMetadata m;
  const RepackPlan twoShards =
      RepackPlan::build(m, {Safetensors::Header{{tensor(norm, D::bf16, {8}, 16)}}, Safetensors::Header{{tensor(norm, D::bf16, {4}, 8, 500)}}},
                        tinyGemma(), "/out.partial");
  ASSERT_EQ(twoShards.resident.entries.size(), 1u);
  EXPECT_EQ(twoShards.resident.entries[0].sizeBytes, 8u);
  EXPECT_EQ(twoShards.resident.entries[0].sourceWeight.absoluteOffset, 500u);

  ArchInfo wide = tinyGemma();
  wide.numLayers = 101;
  const RepackPlan many = RepackPlan::build(m, {Safetensors::Header{{tensor(norm, D::bf16, {8}, 16)}}}, wide, "/out.partial");
  ASSERT_EQ(many.layers.size(), 101u);
  EXPECT_EQ(many.layers[7].path, "/out.partial/packed_experts/layer_07.bin");
  EXPECT_EQ(many.layers[100].path, "/out.partial/packed_experts/layer_100.bin");
  EXPECT_EQ(many.layers[100].expertsPerLayer, 0);
}

TEST(RepackPlanning, StrayNamesFollowTheirClass) {
  using D = SourceTensor::Dtype;
  const std::string outOfRange = "language_model.model.layers.7.experts.switch_glu.gate_proj.weight";
  const std::string noLayer = "language_model.model.experts.switch_glu.up_proj.weight";
  const std::string orphan = "language_model.model.layers.0.mlp.up_proj.scales";
  const std::string rank5 = "language_model.model.x";
  RepackPlan p = plan({tensor(outOfRange, D::bf16, {4, 8, 8}, 512), tensor(noLayer, D::bf16, {4, 8}, 64),
                       tensor(orphan, D::bf16, {8, 1}, 16), tensor(rank5, D::bf16, {1, 2, 3, 4, 5}, 240)});
  std::vector<std::string> names = residentNames(p);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{noLayer, outOfRange, rank5}));
  for (const auto& layer : p.layers) EXPECT_EQ(layer.expertsPerLayer, 0) << layer.path;
  for (const auto& e : p.resident.entries)
    if (e.name == rank5) {
      EXPECT_EQ(e.logicalShape4, (std::vector<uint32_t>{1, 2, 3, 4}));
      EXPECT_EQ(e.sizeBytes, 240u);
    }
}

// A layer number is any decimal that fits 64 bits, with an optional sign.
TEST(RepackPlanning, LayerNumbersAreSixtyFourBitDecimals) {
  const struct {
    const char* name;
    std::optional<int64_t> layer;
  } cases[] = {
      {"m.layers.12.mlp", 12},
      {"m.layers.+3.mlp", 3},
      {"m.layers.-2.mlp", -2},
      {"m.layers.9223372036854775807.mlp", INT64_MAX},
      {"m.layers.-9223372036854775808.mlp", INT64_MIN},
      {"m.layers.9223372036854775808.mlp", std::nullopt},
      {"m.layers.12", std::nullopt},
      {"m.layers..mlp", std::nullopt},
      {"m.layers.+.mlp", std::nullopt},
      {"m.layers.1x.mlp", std::nullopt},
      {"m.mlp.12.x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RepackPlan::layerNumber(c.name), c.layer) << c.name;
}

// A layer count or expert sizes no checkpoint has, as a broken config.json or a server's headers
// may claim them: the families that list every layer refuse a count that would fill memory with
// empty layer plans, the others plan only the layers that hold experts, and an expert blob whose
// size wraps 64 bits is refused rather than given a stride too small for its slices.
TEST(RepackPlanning, LayerCountsAndBlobSizesBeyondAnyCheckpoint) {
  using D = SourceTensor::Dtype;
  auto experts = [](const std::string& prefix, const std::string& marker, uint64_t bytes) {
    std::vector<SourceTensor> out;
    for (const char* role : {"gate_proj", "up_proj", "down_proj"}) {
      const std::string base = prefix + "layers.1" + marker + role;
      out.push_back(tensor(base + ".weight", D::u32, {1, 8, 1}, bytes));
      out.push_back(tensor(base + ".scales", D::bf16, {1, 8, 1}, bytes));
      out.push_back(tensor(base + ".biases", D::bf16, {1, 8, 1}, bytes));
    }
    return out;
  };
  const uint64_t huge = 1ull << 62;  // nine slices of this wrap 64 bits
  const struct {
    RepackModelFamily family;
    int64_t numLayers;
    uint64_t sliceBytes;
    std::string error;  // empty: the plan is made
  } cases[] = {
      {RepackModelFamily::gemma4, int64_t(1) << 40, 32, "configuration invalid: num_hidden_layers 1099511627776 exceeds 65536"},
      {RepackModelFamily::qwen36, INT64_MAX, 32, "configuration invalid: num_hidden_layers 9223372036854775807 exceeds 65536"},
      {RepackModelFamily::gemma4, 65536, 32, ""},
      {RepackModelFamily::lfm2moe, INT64_MAX, 32, ""},
      {RepackModelFamily::flint, INT64_MAX, 32, ""},
      {RepackModelFamily::gemma4, 2, huge, "configuration invalid: expert blob of layer 1 overflows UInt64"},
      {RepackModelFamily::lfm2moe, 2, huge, "configuration invalid: expert blob of layer 0 overflows UInt64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(repackFamilyName(c.family)) + " " + std::to_string(c.numLayers));
    ArchInfo arch;
    arch.family = c.family;
    arch.numLayers = c.numLayers;
    arch.numExperts = 1;
    const bool languageModel = c.family == RepackModelFamily::gemma4 || c.family == RepackModelFamily::qwen36;
    const std::string marker = c.family == RepackModelFamily::gemma4    ? ".experts.switch_glu."
                               : c.family == RepackModelFamily::lfm2moe ? ".feed_forward.switch_mlp."
                                                                        : ".mlp.switch_mlp.";
    IndexLoader::SourceMetadata m;
    const auto tensors = experts(languageModel ? "language_model.model." : "model.", marker, c.sliceBytes);
    try {
      RepackPlan p = RepackPlan::build(m, {Safetensors::Header{tensors}}, arch, "/out.partial");
      EXPECT_EQ(c.error, "");
      ASSERT_EQ(p.layers.size(), languageModel ? size_t(c.numLayers) : 1u);
      const LayerFilePlan& routed = p.layers[languageModel ? 1 : 0];
      EXPECT_EQ(routed.expertsPerLayer, 1);
      EXPECT_EQ(routed.layerIndex, languageModel ? 1 : 0);
    } catch (const RepackError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
}

// The three other families: their names for the routed experts, the order of their resident
// tensors, and where their dense layers go (a placeholder file for Qwen 3.6, none for the others).
TEST(RepackPlanning, EachFamilysExpertsAndResidentOrder) {
  using D = SourceTensor::Dtype;
  struct Case {
    RepackModelFamily family;
    std::string prefix, experts, attention, norm, head;
    std::vector<std::string> expectedLayerFiles;
  };
  const std::vector<Case> cases{
      {RepackModelFamily::qwen36, "language_model.model.", ".mlp.switch_mlp.", ".self_attn.q_proj.weight",
       "language_model.model.norm.weight", "language_model.lm_head.weight", {"layer_00.bin", "layer_01.bin", "layer_02.bin"}},
      {RepackModelFamily::lfm2moe, "model.", ".feed_forward.switch_mlp.", ".self_attn.q_proj.weight",
       "model.embedding_norm.weight", "", {"layer_00.bin", "layer_01.bin"}},
      {RepackModelFamily::flint, "model.", ".mlp.switch_mlp.", ".self_attn.q_proj.weight", "model.norm.weight",
       "lm_head.weight", {"layer_00.bin", "layer_01.bin"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(repackFamilyName(c.family));
    ArchInfo arch;
    arch.family = c.family;
    arch.numLayers = 3;
    arch.numExperts = 4;
    std::vector<SourceTensor> tensors;
    uint64_t offset = 0;
    auto add = [&](const std::string& name, D dtype, std::vector<uint64_t> shape, uint64_t size) {
      tensors.push_back(tensor(name, dtype, std::move(shape), size, offset));
      offset += size;
    };
    // Layer 0 is dense; layers 1 and 2 route to four experts.
    for (int layer : {1, 2})
      for (const char* role : {"gate_proj", "up_proj", "down_proj"}) {
        const std::string base = c.prefix + "layers." + std::to_string(layer) + c.experts + role;
        add(base + ".weight", D::u32, {4, 8, 2}, 4 * 8 * 2 * 4);
        add(base + ".scales", D::bf16, {4, 8, 1}, 4 * 8 * 2);
        add(base + ".biases", D::bf16, {4, 8, 1}, 4 * 8 * 2);
      }
    if (!c.head.empty()) add(c.head, D::bf16, {16, 8}, 256);
    add(c.norm, D::bf16, {8}, 16);
    add(c.prefix + "layers.2.input_layernorm.weight", D::bf16, {8}, 16);
    add(c.prefix + "layers.2" + c.attention, D::bf16, {8, 8}, 128);
    add(c.prefix + "layers.0.input_layernorm.weight", D::bf16, {8}, 16);
    add(c.prefix + "embed_tokens.weight", D::bf16, {16, 8}, 256);
    IndexLoader::SourceMetadata metadata;
    const RepackPlan plan = RepackPlan::build(metadata, {Safetensors::Header{tensors}}, arch, "/out.partial");

    std::vector<std::string> resident;
    for (const auto& e : plan.resident.entries) resident.push_back(e.name);
    std::vector<std::string> expected{c.prefix + "embed_tokens.weight", c.prefix + "layers.0.input_layernorm.weight",
                                      c.prefix + "layers.2" + c.attention, c.prefix + "layers.2.input_layernorm.weight",
                                      c.norm};
    if (!c.head.empty()) expected.push_back(c.head);
    EXPECT_EQ(resident, expected);

    std::vector<std::string> files;
    for (const auto& layer : plan.layers) files.push_back(layer.path.substr(layer.path.rfind('/') + 1));
    EXPECT_EQ(files, c.expectedLayerFiles);
    const LayerFilePlan& routed = plan.layers.back();
    EXPECT_EQ(routed.expertsPerLayer, 4);
    ASSERT_EQ(routed.subTensors.size(), 9u);
    EXPECT_EQ(routed.subTensors[0].role, "gate");
    EXPECT_EQ(routed.subTensors[0].sizeInExpertBlob, 64u);
    EXPECT_EQ(routed.subTensors[0].logicalShape, (std::vector<uint64_t>{8, 16})); // 2 words of 4-bit values
    EXPECT_EQ(routed.expertStride, 16384u);

    // A tensor outside the family's language prefix is refused.
    tensors.push_back(tensor("decoder.stray.weight", D::bf16, {2}, 4, offset));
    EXPECT_THROW(RepackPlan::build(metadata, {Safetensors::Header{tensors}}, arch, "/out.partial"), RepackError);
  }
}

// Configurations of the pinned checkpoints (and a small Gemma 4 one), as their config.json holds them.
struct PinnedConfigs {
  nlohmann::json gemma4, qwen36, lfm2, flint;
};

nlohmann::json layerTypes(int n, std::initializer_list<int> full, const char* fullName, const char* other) {
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < n; ++i) list.push_back(std::find(full.begin(), full.end(), i) != full.end() ? fullName : other);
  return list;
}

PinnedConfigs pinnedConfigs() {
  using nlohmann::json;
  auto types = layerTypes;
  json qwen36{{"model_type", "qwen3_5_moe"},
              {"text_config",
               {{"layer_types", types(40, {3, 7, 11, 15, 19, 23, 27, 31, 35, 39}, "full_attention", "linear_attention")},
                {"rope_parameters", {{"rope_theta", 10000000}, {"partial_rotary_factor", 0.25}}},
                {"attn_output_gate", true}, {"head_dim", 256}, {"hidden_size", 2048},
                {"shared_expert_intermediate_size", 512}, {"moe_intermediate_size", 512}, {"num_attention_heads", 16},
                {"num_key_value_heads", 2}, {"vocab_size", 248320}, {"num_hidden_layers", 40}, {"num_experts", 256},
                {"num_experts_per_tok", 8}, {"linear_num_key_heads", 16}, {"linear_num_value_heads", 32},
                {"linear_key_head_dim", 128}, {"linear_value_head_dim", 128}, {"linear_conv_kernel_dim", 4}}}};
  json lfm2{{"model_type", "lfm2_moe"},
            {"layer_types", types(40, {2, 6, 10, 14, 18, 22, 26, 30, 34, 38}, "full_attention", "conv")},
            {"rope_parameters", {{"rope_theta", 10000000}}}, {"hidden_size", 2048}, {"num_attention_heads", 32},
            {"intermediate_size", 11776}, {"moe_intermediate_size", 1536}, {"num_key_value_heads", 8},
            {"vocab_size", 128000}, {"num_hidden_layers", 40}, {"num_experts", 64}, {"num_experts_per_tok", 4},
            {"conv_L_cache", 3}, {"num_dense_layers", 2}, {"use_expert_bias", true}, {"norm_topk_prob", true}};
  const std::initializer_list<int> flintFull{0, 1, 5, 9, 13, 17, 21, 25, 29, 33, 37, 41, 45, 48};
  json flint{{"model_type", "flint"}, {"layer_types", types(49, flintFull, "full_attention", "sliding_attention")},
             {"head_dim", 128}, {"hidden_size", 2048}, {"intermediate_size", 6144}, {"moe_intermediate_size", 512},
             {"num_attention_heads", 32}, {"num_key_value_heads", 4}, {"vocab_size", 150144}, {"sliding_window", 513},
             {"num_hidden_layers", 49}, {"num_experts", 256}, {"num_experts_per_tok", 6},
             {"no_rope_layer_indices", std::vector<int>(flintFull)}, {"mlp_only_layers", {0, 1}},
             {"mlx_export", {{"embedding_bits", 8}, {"routed_expert_bits", 4}}}, {"shared_expert_intermediate_size", 1024}};
  json gemma4{{"model_type", "gemma4"},
              {"text_config",
               {{"hidden_size", 64}, {"intermediate_size", 128}, {"moe_intermediate_size", 32}, {"num_attention_heads", 4},
                {"num_key_value_heads", 2}, {"num_global_key_value_heads", 1}, {"head_dim", 16}, {"global_head_dim", 32},
                {"vocab_size", 128}, {"sliding_window", 16}, {"final_logit_softcapping", 30.0},
                {"num_hidden_layers", 12}, {"num_experts", 4}, {"top_k_experts", 2}}}};
  return {gemma4, qwen36, lfm2, flint};
}

// The pinned checkpoints' shapes: a configuration of their size that differs in any field is
// refused by name; a smaller model of the family needs no such match (Flint is always checked).
TEST(RepackPlanning, PinnedArchitectureBaselines) {
  using nlohmann::json;
  auto types = layerTypes;
  const auto [gemma4, qwen36, lfm2, flint] = pinnedConfigs();
  EXPECT_EQ(ArchInfo::parseText(qwen36.dump(), "config.json"), ArchInfo::pinnedQwen36Baseline());
  EXPECT_EQ(ArchInfo::parseText(lfm2.dump(), "config.json"), ArchInfo::pinnedLFM2Baseline());
  EXPECT_EQ(ArchInfo::parseText(flint.dump(), "config.json").family, RepackModelFamily::flint);

  auto refusal = [](const json& config) {
    try {
      ArchInfo::parseText(config.dump(), "config.json");
    } catch (const RepackError& e) {
      return std::string(e.what());
    }
    return std::string();
  };
  struct Change {
    json config;
    std::function<void(json&)> edit;
    const char* message;
  };
  const std::vector<Change> changes{
      {qwen36, [](json& c) { c["text_config"]["num_key_value_heads"] = 4; }, "Qwen3.6-35B-A3B architecture baseline"},
      {qwen36, [](json& c) { c["text_config"]["attn_output_gate"] = false; }, "Qwen3.6-35B-A3B architecture baseline"},
      {lfm2, [](json& c) { c["num_experts_per_tok"] = 8; }, "LFM2.5-24B-A2B architecture baseline"},
      {lfm2, [](json& c) { c["routed_scaling_factor"] = 2.5; }, "LFM2.5-24B-A2B architecture baseline"},
      {lfm2, [](json& c) { c["num_dense_layers"] = 3; }, "LFM2.5-24B-A2B architecture baseline"},
      {flint, [](json& c) { c["mlx_export"]["routed_expert_bits"] = 8; }, "Flint 40B-A2.5B baseline"},
      {flint, [](json& c) { c["mlp_only_layers"] = {0}; }, "Flint 40B-A2.5B baseline"},
      {flint, [](json& c) { c["no_rope_layer_indices"] = {0, 1}; }, "Flint 40B-A2.5B baseline"},
      {flint, [](json& c) { c["hidden_size"] = 1024; }, "Flint 40B-A2.5B baseline"}};
  for (const Change& change : changes) {
    json changed = change.config;
    change.edit(changed);
    EXPECT_NE(refusal(changed).find(change.message), std::string::npos) << changed.dump().substr(0, 80);
  }
  json smallQwen = qwen36;
  smallQwen["text_config"]["hidden_size"] = 1024;
  smallQwen["text_config"]["num_key_value_heads"] = 4;
  EXPECT_EQ(refusal(smallQwen), "");
  json smallLFM = lfm2;
  smallLFM["num_hidden_layers"] = 24;
  smallLFM["layer_types"] = types(24, {2, 6}, "full_attention", "conv");
  EXPECT_EQ(refusal(smallLFM), "");
  // At any size, routing and norms the streaming runner does not compute are refused.
  const std::pair<const char*, json> unstreamable[] = {{"use_expert_bias", false}, {"norm_topk_prob", false},
                                                       {"routed_scaling_factor", 2.5}, {"conv_bias", true},
                                                       {"norm_eps", 1e-6}};
  for (const auto& [key, value] : unstreamable) {
    json changed = smallLFM;
    changed[key] = value;
    EXPECT_NE(refusal(changed).find("the streaming runner does not compute"), std::string::npos) << key;
  }
  json stated = smallLFM;
  stated["routed_scaling_factor"] = 1.0;
  stated["norm_eps"] = 1e-5;
  EXPECT_EQ(refusal(stated), "");
}

// Keys a configuration leaves out, or sets to null, read as the published configurations of the
// families read them; a config.json that is not JSON fails with the JSON reader's own error.
TEST(RepackPlanning, AbsentKeysTakeTheFamilyDefaults) {
  using nlohmann::json;
  const auto [gemma4, qwen36, lfm2, flint] = pinnedConfigs();
  auto smallLFM = lfm2;
  smallLFM["num_hidden_layers"] = 24;
  smallLFM["layer_types"] = layerTypes(24, {2, 6}, "full_attention", "conv");
  auto everySixth = [](int n) {
    std::vector<uint8_t> mask(static_cast<size_t>(n), 0);
    for (int i = 5; i < n; i += 6) mask[static_cast<size_t>(i)] = 1;
    return mask;
  };
  struct Case {
    const char* what;
    json config;
    std::function<void(json&)> edit;
    std::function<bool(const ArchInfo&)> holds;
  };
  const std::vector<Case> cases{
      {"gemma4 without layer_types", gemma4, [](json&) {},
       [&](const ArchInfo& a) { return a.fullAttentionLayerMask == everySixth(12); }},
      {"gemma4 last layer", gemma4,
       [](json& c) { c["text_config"]["layer_types"] = layerTypes(12, {}, "full_attention", "sliding_attention"); },
       [](const ArchInfo& a) { return a.fullAttentionLayerMask == std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}; }},
      {"gemma4 tie", gemma4, [](json&) {}, [](const ArchInfo& a) { return a.tieWordEmbeddings; }},
      {"gemma4 null softcap", gemma4, [](json& c) { c["text_config"]["final_logit_softcapping"] = nullptr; },
       [](const ArchInfo& a) { return a.finalLogitSoftcap == 0.0; }},
      {"qwen36 output gate", qwen36, [](json& c) { c["text_config"].erase("attn_output_gate"); },
       [](const ArchInfo& a) { return a == ArchInfo::pinnedQwen36Baseline(); }},
      {"lfm2 dense layers", lfm2, [](json& c) { c.erase("num_dense_layers"); },
       [](const ArchInfo& a) { return a == ArchInfo::pinnedLFM2Baseline(); }},
      {"lfm2 expert bias and top-k norm", lfm2,
       [](json& c) {
         c.erase("use_expert_bias");
         c.erase("norm_topk_prob");
       },
       [](const ArchInfo& a) { return a == ArchInfo::pinnedLFM2Baseline(); }},
      {"lfm2 tie_embedding", smallLFM, [](json& c) { c["tie_embedding"] = false; },
       [](const ArchInfo& a) { return !a.tieWordEmbeddings; }},
      {"flint dense layers, shared expert and rotary layers", flint,
       [](json& c) {
         c.erase("mlp_only_layers");
         c.erase("shared_expert_intermediate_size");
         c.erase("no_rope_layer_indices");
       },
       [](const ArchInfo& a) { return a.family == RepackModelFamily::flint; }}};
  for (const Case& c : cases) {
    json config = c.config;
    c.edit(config);
    try {
      EXPECT_TRUE(c.holds(ArchInfo::parseText(config.dump(), "config.json"))) << c.what;
    } catch (const RepackError& e) {
      ADD_FAILURE() << c.what << ": " << e.what();
    }
  }
  EXPECT_THROW(ArchInfo::parseText("{\"model_type\":", "config.json"), nlohmann::json::parse_error);
}

// The quantization block of config.json: integral widths only, the embedding override of
// "mlx_export", per-module entries and their group sizes. An embedding width no integer holds
// saturates rather than converting with undefined results.
// Headers of the shapes a shard may carry: each record or the refusal the reader gives it.
TEST(SafetensorsHeader, RecordsAndRefusals) {
  const struct {
    const char* header;
    uint64_t dataBytes;  // file size beyond the prefix and the header
    const char* error;   // expected message, or nullptr for a record
  } cases[] = {
      {R"({"__metadata__":{"format":"mlx"}})", 0, nullptr},
      {R"({"s":{"dtype":"F32","shape":[],"data_offsets":[0,4]}})", 4, nullptr},
      {R"({"s":{"dtype":"F32","shape":[],"data_offsets":[0,8]}})", 8, "shape mismatch for s: shape product 1*4 != size 8"},
      {R"({"a.weight":{"dtype":"U8","shape":[4,1024],"data_offsets":[0,4096]}})", 4096, nullptr},
      {R"({"a.scales":{"dtype":"U8","shape":[4,1024],"data_offsets":[0,4096]}})", 4096, "invalid: U8 tensor a.scales is not a packed weight row"},
      {R"({"a.weight":{"dtype":"U8","shape":[4,1022],"data_offsets":[0,4088]}})", 4088, "invalid: U8 tensor a.weight is not a packed weight row"},
      {R"({"a.weight":{"dtype":"U8","shape":[],"data_offsets":[0,1]}})", 1, "invalid: U8 tensor a.weight is not a packed weight row"},
      {R"({"t":{"dtype":"F16","shape":[2],"data_offsets":[10,4]}})", 16, "invalid: entry for t has bad data_offsets"},
      {R"({"t":{"dtype":"F16","shape":[2],"data_offsets":[0]}})", 16, "invalid: entry for t has bad data_offsets"},
      {R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 3, "tensor t ends at "},
      {R"({"t":{"dtype":"F16","shape":[2.0],"data_offsets":[0,4]}})", 4, nullptr},
      {R"({"t":{"dtype":"F16","shape":[-1],"data_offsets":[0,4]}})", 4, "invalid: entry for t has invalid shape entry"},
      {R"({"t":{"dtype":"F16","shape":[2.5],"data_offsets":[0,4]}})", 4, "invalid: entry for t has invalid shape entry"},
      {R"({"t":{"dtype":"F16","shape":[true],"data_offsets":[0,4]}})", 4, "invalid: entry for t has invalid shape entry"},
      {R"({"t":{"dtype":"F16","shape":["2"],"data_offsets":[0,4]}})", 4, "invalid: entry for t has invalid shape entry"},
      {R"({"t":{"dtype":"F16","shape":[18446744073709551615,2],"data_offsets":[0,4]}})", 4, "invalid: shape product overflows UInt64 for t"},
      {R"({"t":{"dtype":"bf16","shape":[2],"data_offsets":[0,4]}})", 4, "has unsupported dtype bf16"},
      {R"({"t":{"shape":[2],"data_offsets":[0,4]}})", 4, "invalid: entry for t has no dtype"},
      {R"({"t":{"dtype":"F16","data_offsets":[0,4]}})", 4, "invalid: entry for t has no shape"},
      {R"({"t":[1]})", 4, "invalid: entry for t is not a dict"},
      {R"([1,2])", 4, "invalid: header is not a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    const std::string header = c.header;
    const uint64_t size = 8 + header.size() + c.dataBytes;
    try {
      auto tensors = Safetensors::parseHeader(header, "shard.safetensors", size).tensors;
      EXPECT_EQ(c.error, nullptr);
      for (const auto& t : tensors) EXPECT_EQ(t.absoluteOffset, 8 + header.size());
      if (std::string(c.header).find("a.weight") != std::string::npos) {
        ASSERT_EQ(tensors.size(), 1u);
        EXPECT_EQ(tensors[0].dtype, SourceTensor::Dtype::u32);
        EXPECT_EQ(tensors[0].shape, (std::vector<uint64_t>{4, 256}));
      }
    } catch (const RepackError& e) {
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
  // The out-of-range end is D + 4 in a file of D + 3 bytes.
  const std::string h = R"({"t":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
  const uint64_t D = 8 + h.size();
  try {
    Safetensors::parseHeader(h, "s", D + 3);
    ADD_FAILURE();
  } catch (const RepackError& e) {
    EXPECT_EQ(std::string(e.what()), "safetensors s: tensor t ends at " + std::to_string(D + 4) + ", file size " + std::to_string(D + 3));
  }
  // Header bounds: exactly 16 MiB is allowed, one byte more is not.
  std::string big(16777217, ' ');
  big[0] = '{';
  big[16777215] = '}';
  EXPECT_NO_THROW(Safetensors::parseHeader(big.substr(0, 16777216), "s", 8 + 16777216));
  try {
    Safetensors::parseHeader(big, "s", 8 + 16777217);
    ADD_FAILURE();
  } catch (const RepackError& e) {
    EXPECT_EQ(std::string(e.what()), "safetensors header at s size 16777217 exceeds bound");
  }
  // Local files: under 8 bytes is too short; a zero prefix hands an empty header to the JSON layer.
  const std::string dir = scratchDirectory();
  for (const std::string& bytes : {std::string(7, '\0'), std::string(8, '\0')}) {
    std::ofstream(dir + "/x.safetensors", std::ios::binary | std::ios::trunc) << bytes;
    try {
      Safetensors::readHeader(dir + "/x.safetensors");
      ADD_FAILURE();
    } catch (const RepackError& e) {
      EXPECT_EQ(bytes.size(), 7u);
      EXPECT_NE(std::string(e.what()).find("invalid: file too short"), std::string::npos) << e.what();
    } catch (const std::exception&) {
      EXPECT_EQ(bytes.size(), 8u);
    }
  }
}

TEST(IndexLoading, QuantizationMetadata) {
  const std::string dir = scratchDirectory();
  std::ofstream(dir + "/model.safetensors.index.json") << R"({"weight_map": {"b.weight": "s2", "a.weight": "s1", "c.weight": "s2"}})";
  const struct {
    const char* config;
    int64_t baseBits;
    std::map<std::string, int64_t> overrides;
    std::string error;  // empty: loaded
  } cases[] = {
      {R"({"quantization": {"group_size": 64, "mode": "affine"}})", 4, {}, ""},
      {R"({"quantization": {"bits": 4.5}})", 4, {}, ""},
      {R"({"quantization": {"bits": 8.0, "x.mlp": {"bits": 8}}})", 8, {{"x.mlp", 8}}, ""},
      {R"({"quantization": {"bits": 4}, "mlx_export": {"embedding_bits": 8}})", 4,
       {{"model.embed_tokens", 8}, {"language_model.model.embed_tokens", 8}}, ""},
      {R"({"quantization": {"bits": 4}, "mlx_export": {"embedding_bits": 4.9}})", 4, {}, ""},
      {R"({"quantization": {"bits": 4}, "mlx_export": {"embedding_bits": 1e300}})", 4,
       {{"model.embed_tokens", INT64_MAX}, {"language_model.model.embed_tokens", INT64_MAX}}, ""},
      {R"({"quantization": {"bits": 4}, "mlx_export": {"embedding_bits": -1e300}})", 4,
       {{"model.embed_tokens", INT64_MIN}, {"language_model.model.embed_tokens", INT64_MIN}}, ""},
      {R"({"quantization": {"group_size": 64, "x.mlp": {"group_size": 32}}})", 4, {},
       "quantization override x.mlp group_size 32 != base 64"},
      {R"({"quant": {}})", 4, {}, "no quantization slot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    std::ofstream(dir + "/config.json", std::ios::trunc) << c.config;
    try {
      const IndexLoader::SourceMetadata m = IndexLoader::load(dir);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(m.baseBits, c.baseBits);
      std::map<std::string, int64_t> overrides;
      for (const auto& [name, width] : m.bitsOverrides) overrides[name] = width.bits;
      EXPECT_EQ(overrides, c.overrides);
      EXPECT_EQ(m.shardFilenames, (std::vector<std::string>{"s1", "s2"}));
    } catch (const RepackError& e) {
      EXPECT_EQ(e.what(), "config.json " + dir + "/config.json invalid: " + c.error);
    }
  }
}

// A shard named in the index is a file beside it: a name that climbs out of the checkpoint's folder
// or into another was read (or asked of the hub) wherever it pointed.
TEST(IndexLoading, ShardNamesAreFileNames) {
  const std::string dir = scratchDirectory();
  std::ofstream(dir + "/config.json") << R"({"quantization": {"bits": 4, "group_size": 64}})";
  for (const char* shard : {"../outside.safetensors", "/etc/passwd", "sub/model.safetensors", "..", ".", "",
                            "a\\b.safetensors"}) {
    SCOPED_TRACE(shard);
    std::ofstream(dir + "/model.safetensors.index.json", std::ios::trunc)
        << nlohmann::json{{"weight_map", {{"a.weight", shard}}}}.dump();
    try {
      IndexLoader::load(dir);
      ADD_FAILURE() << "loaded";
    } catch (const RepackError& e) {
      EXPECT_NE(std::string(e.what()).find("is not a file name"), std::string::npos) << e.what();
    }
  }
  std::ofstream(dir + "/model.safetensors.index.json", std::ios::trunc)
      << R"({"weight_map": {"a.weight": "model-00001-of-00002.safetensors", "b.weight": "..model.safetensors"}})";
  EXPECT_EQ(IndexLoader::load(dir).shardFilenames.size(), 2u);
}

TEST(RepackPlanning, CanonicalIndexEscapesNamesAndSortsThem) {
  std::string bytes = IndexLoader::canonicalIndexData({{"b", "model-00001.safetensors"}, {"a", "model-00000.safetensors"}}, 10);
  EXPECT_EQ(bytes.size(), 105u);
  EXPECT_LT(bytes.find("\"a\""), bytes.find("\"b\""));
  std::string quoted = IndexLoader::canonicalIndexData({{"we\"ird\\name", "s"}}, 1);
  auto parsed = nlohmann::json::parse(quoted);
  EXPECT_EQ(parsed["weight_map"]["we\"ird\\name"], "s");
}

TEST(RangePlanning, CoalescesWithinTheChunkAndFingerprintsRelativePaths) {
  std::vector<RangeCopy> copies{{"A", 0, 40, "/p/f", 0}, {"A", 50, 40, "/p/f", 40}, {"A", 95, 35, "/p/g", 0}};
  auto ranges = RangeCopyPlanner::build(copies, 100);
  ASSERT_EQ(ranges.size(), 2u);
  EXPECT_EQ(ranges[0].id, "range-00000000");
  EXPECT_EQ(ranges[0].size, 90u);
  EXPECT_EQ(ranges[1].sourceOffset, 95u);
  EXPECT_EQ(RangeCopyPlanner::build({{"A", 0, 250, "/p/f", 0}}, 100).size(), 3u);
  EXPECT_THROW(RangeCopyPlanner::validateDestinations({{"A", 0, 10, "/p/f", 0}, {"A", 0, 5, "/p/f", 5}}, "/p"), RepackError);
  for (const char* bad : {"/p", "/p/", "/p//x", "/p/./x", "/pp/x"})
    EXPECT_THROW(RangeCopyPlanner::relativeDestinationPath(bad, "/p"), RepackError) << bad;
  EXPECT_EQ(RangeCopyPlanner::relativeDestinationPath("/p/e\xCC\x81", "/p/"), "\xC3\xA9");
  const RemoteExpectedOutput output{"packed_experts/layer_00.bin", 32768};
  EXPECT_EQ(RemoteExpectedOutput::decode(output.encode()), output);
  for (const char* missing : {"{\"size\": 1}", "{\"relativePath\": \"a\"}"})
    EXPECT_THROW(RemoteExpectedOutput::decode(missing), json::DecodeError) << missing;
}

// A copy plan with more ranges than any checkpoint can list is refused when it is made, not after
// the download has filled the checkpoint; a copy of a size only a broken server claims is refused
// before it is cut into pieces that would fill memory.
// Coalescing at its edges: the span limit, shards kept apart and visited in text order, copies
// reading the same bytes, and zero-length copies in the overlap check.
// Which directory the disk check measures and what it creates: a file is measured at its folder,
// a missing path is created by the failing check and left alone by the measuring one.
TEST(DiskSpace, ProbePathsAndWhatTheChecksCreate) {
  const std::string dir = scratchDirectory();
  std::ofstream(dir + "/file") << "x";
  EXPECT_EQ(DiskSpaceChecker::volumeProbePath(dir + "/file"), dir);
  EXPECT_EQ(DiskSpaceChecker::volumeProbePath(dir), dir);
  EXPECT_EQ(DiskSpaceChecker::volumeProbePath(dir + "/absent"), dir + "/absent");
  EXPECT_EQ(DiskSpaceChecker::nearestExistingAncestor(dir + "/a/b/../c/d"), dir);

  const auto measured = DiskSpaceChecker::requirement(dir + "/a/b/c", 10, 5);
  EXPECT_EQ(measured.path, dir);
  EXPECT_EQ(measured.requiredBytes, 15u);
  EXPECT_EQ(Posix::entryKind(dir + "/a"), Posix::EntryKind::absent);
  EXPECT_EQ(DiskSpaceChecker::check(dir + "/a/b", 0, 0).path, dir + "/a/b");
  EXPECT_EQ(Posix::entryKind(dir + "/a/b"), Posix::EntryKind::directory);

  const auto free = DiskSpaceChecker::requirement(dir, 0, 0).availableBytes;
  EXPECT_TRUE((DiskSpaceRequirement{dir, free, free}.isSatisfied()));
  EXPECT_EQ((DiskSpaceRequirement{dir, free, free}.shortfallBytes()), 0u);
  EXPECT_EQ((DiskSpaceRequirement{dir, free + 1, free}.shortfallBytes()), 1u);
  try {
    DiskSpaceChecker::check(dir, UINT64_MAX, 0);
    ADD_FAILURE();
  } catch (const RepackError& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(UINT64_MAX)), std::string::npos) << e.what();
  }
  try {
    DiskSpaceChecker::check(dir, UINT64_MAX, 1);
    ADD_FAILURE();
  } catch (const RepackError& e) {
    EXPECT_EQ(std::string(e.what()), "configuration invalid: disk-space requirement overflows UInt64");
  }
  // An unreadable volume is reported before the sum is looked at.
  EXPECT_THROW(DiskSpaceChecker::statfsRequirement(dir + "/absent/x", UINT64_MAX, 1), RepackError);
  try {
    DiskSpaceChecker::statfsRequirement(dir + "/absent/x", UINT64_MAX, 1);
  } catch (const RepackError& e) {
    EXPECT_EQ(std::string(e.what()).find("overflows"), std::string::npos) << e.what();
  }
}

TEST(RangePlanning, SpanLimitShardOrderAndZeroLengthCopies) {
  auto spans = [](const std::vector<CoalescedRangeCopy>& ranges) {
    std::vector<std::tuple<std::string, uint64_t, uint64_t, size_t>> out;
    for (const auto& r : ranges) out.emplace_back(r.shardID, r.sourceOffset, r.size, r.destinations.size());
    return out;
  };
  using Spans = std::vector<std::tuple<std::string, uint64_t, uint64_t, size_t>>;
  const struct {
    const char* name;
    std::vector<RangeCopy> copies;
    Spans want;
  } cases[] = {
      {"a span of exactly the chunk is one range", {{"A", 0, 40, "/p/f", 0}, {"A", 60, 40, "/p/f", 40}}, {{"A", 0, 100, 2}}},
      {"one byte more opens another", {{"A", 0, 40, "/p/f", 0}, {"A", 61, 40, "/p/f", 40}}, {{"A", 0, 40, 1}, {"A", 61, 40, 1}}},
      {"shards apart at equal offsets, in text order", {{"B", 0, 10, "/p/f", 0}, {"A", 0, 10, "/p/f", 10}},
       {{"A", 0, 10, 1}, {"B", 0, 10, 1}}},
      {"the same bytes into two files", {{"A", 0, 30, "/p/f", 0}, {"A", 0, 30, "/p/g", 0}}, {{"A", 0, 30, 2}}},
      {"a zero-length copy makes no piece", {{"A", 0, 30, "/p/f", 0}, {"A", 50, 0, "/p/f", 30}}, {{"A", 0, 30, 1}}},
      {"no copies, no ranges", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ranges = RangeCopyPlanner::build(c.copies, 100);
    EXPECT_EQ(spans(ranges), c.want);
    for (size_t i = 0; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].id, "range-0000000" + std::to_string(i));
  }
  // Zero-length copies take part in the overlap check: inside another copy they overlap, at its end they do not.
  EXPECT_THROW(RangeCopyPlanner::validateDestinations({{"A", 0, 10, "/p/f", 0}, {"A", 0, 0, "/p/f", 5}}, "/p"), RepackError);
  EXPECT_NO_THROW(RangeCopyPlanner::validateDestinations({{"A", 0, 10, "/p/f", 0}, {"A", 0, 0, "/p/f", 10}}, "/p"));
  EXPECT_NO_THROW(RangeCopyPlanner::validateDestinations({{"A", 0, 10, "/p/f", 0}, {"A", 0, 10, "/p/g", 0}}, "/p"));
  try {
    RangeCopyPlanner::validateDestinations({{"A", 0, 2, "/p/f", UINT64_MAX - 1}}, "/p");
    ADD_FAILURE();
  } catch (const RepackError& e) {
    EXPECT_EQ(std::string(e.what()), "configuration invalid: destination range overflows f");
  }
  try {
    RangeCopyPlanner::build({}, 0);
    ADD_FAILURE();
  } catch (const RepackError& e) {
    EXPECT_EQ(std::string(e.what()), "configuration invalid: rangeChunkBytes must be positive");
  }
  // The fingerprint ignores where the output lies and an empty layout qualifier, not the chunk or the layout text.
  IndexLoader::SourceMetadata m;
  const std::vector<SourceTensor> tensors{tensor("language_model.model.norm.weight", SourceTensor::Dtype::bf16, {8}, 16)};
  auto fingerprint = [&](const std::string& dir, int64_t chunk, const std::string& mode, std::optional<std::string> order) {
    const RepackPlan p = RepackPlan::build(m, {Safetensors::Header{tensors}}, tinyGemma(), dir);
    return RangeCopyPlanner::installPlan(p, chunk, mode, order).canonicalFingerprint;
  };
  const std::string base = fingerprint("/out.partial", 100, "identity", std::nullopt);
  EXPECT_EQ(fingerprint("/elsewhere/deeper/x.partial", 100, "identity", std::nullopt), base);
  EXPECT_EQ(fingerprint("/out.partial", 100, "identity", std::string()), base);
  EXPECT_NE(fingerprint("/out.partial", 101, "identity", std::nullopt), base);
  EXPECT_NE(fingerprint("/out.partial", 100, "other", std::nullopt), base);
  EXPECT_NE(fingerprint("/out.partial", 100, "identity", std::string("x")), base);
}

TEST(RangePlanning, NoMoreRangesThanACheckpointCanRecord) {
  const uint64_t most = RemoteInstallCheckpoint::maxRecordableRanges;
  const std::string refused = "configuration invalid: copy plan needs more than " + std::to_string(most) + " ranges of ";
  std::vector<RangeCopy> spread;  // one-byte copies two bytes apart: one range each
  for (uint64_t i = 0; i <= most; ++i) spread.push_back({"A", 2 * i, 1, "/p/f", i});
  const struct {
    std::string name;
    std::vector<RangeCopy> copies;
    int64_t chunk;
    std::string error;  // empty: planned
  } cases[] = {
      {"as many full chunks as recordable", {{"A", 0, most, "/p/f", 0}}, 1, ""},
      {"one full chunk more", {{"A", 0, most + 1, "/p/f", 0}}, 1, refused + "1 bytes, more than its checkpoint can record"},
      {"an exabyte tensor", {{"A", 0, 1ull << 62, "/p/f", 0}}, 64 << 20,
       refused + "67108864 bytes, more than its checkpoint can record"},
      {"scattered small copies", spread, 1, refused + "1 bytes, more than its checkpoint can record"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      auto ranges = RangeCopyPlanner::build(c.copies, c.chunk);
      EXPECT_EQ(c.error, "");
      EXPECT_EQ(ranges.size(), most);
    } catch (const RepackError& e) {
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // The bound is tight: that many of the smallest entries fit under the cap, one more would not.
  RemoteInstallCheckpoint c;
  c.completedRanges.assign(most, {"range-00000000", std::string(64, 'a'), 1, 1});
  const uint64_t entries = c.encode().size() - RemoteInstallCheckpoint{}.encode().size();
  EXPECT_LE(entries, RemoteInstallCheckpoint::maxBytes);
  EXPECT_GT(entries + 148, RemoteInstallCheckpoint::maxBytes);
}

TEST(InstallCheckpoint, RoundTripsAndRejectsBrokenFiles) {
  const std::string dir = scratchDirectory();
  RemoteInstallCheckpoint c;
  c.repoID = "o/n";
  c.requestedRevision = "main";
  c.resolvedCommit = std::string(40, 'a');
  c.sourceIndexSHA256 = std::string(64, 'b');
  c.planFingerprint = std::string(64, 'c');
  c.totalSourceBytes = 10;
  c.completedRanges = {{"range-00000000", std::string(64, 'd'), 10, 12}};
  c.write(dir + "/c.json", dir);
  std::string text = readAll(dir + "/c.json");
  EXPECT_EQ(text.rfind("{\"completedRanges\"", 0), 0u);
  EXPECT_NE(text.find("o\\/n"), std::string::npos);
  EXPECT_EQ(RemoteInstallCheckpoint::load(dir + "/c.json"), c);
  c.completedRanges[0].sourceBytes = 11;
  try {
    c.write(dir + "/c.json", dir);
    FAIL();
  } catch (const RepackError& e) {
    EXPECT_EQ(std::string(e.what()), "install state at " + dir + "/c.json is corrupt: completed range byte totals are invalid");
  }
  c.completedRanges[0].sourceBytes = 10;
  // Lengths are counted in characters, not bytes: 39 letters and an "é" make a 40-character
  // commit; twenty "é" (40 bytes) do not.
  const std::string e = "\xc3\xa9";
  const struct {
    std::string commit;
    bool valid;
  } commits[] = {{std::string(39, 'a') + e, true}, {std::string(40, 'a'), true}, {[&] {
                    std::string twenty;
                    for (int i = 0; i < 20; ++i) twenty += e;
                    return twenty;
                  }(), false}};
  for (const auto& k : commits) {
    c.resolvedCommit = k.commit;
    bool valid = true;
    try {
      c.validate(dir + "/c.json");
    } catch (const RepackError& error) {
      valid = false;
      EXPECT_NE(std::string(error.what()).find("invalid checkpoint identity"), std::string::npos);
    }
    EXPECT_EQ(valid, k.valid) << k.commit;
  }
}

// A path that names no regular file reports EINVAL, not whatever errno held before the check.
TEST(FileReads, ANonRegularFileReportsEINVAL) {
  const std::string dir = scratchDirectory();
  Posix::createDirectory(dir + "/d.json");
  TarnelDirectoryAccess root(dir);
  const std::vector<std::function<void()>> reads = {[&] { RemoteInstallCheckpoint::load(dir + "/d.json"); },
                                                    [&] { root.openRegularFile("d.json"); }};
  for (const auto& read : reads) {
    errno = ENOENT;
    try {
      read();
      ADD_FAILURE();
    } catch (const RepackError& e) {
      EXPECT_EQ(std::string(e.what()), "fstat(" + dir + "/d.json) failed: errno 22");
    }
  }
}

// The file layer reports an interrupted call instead of repeating it: an open of a FIFO that
// waits for a writer, broken by a signal whose handler does not restart calls.
TEST(FileLayer, AnInterruptedOpenIsReportedNotRepeated) {
  const std::string dir = scratchDirectory();
  const std::string fifo = dir + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct sigaction action = {}, previous = {};
  action.sa_handler = [](int) {};
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);
  std::atomic<bool> done{false};
  std::string error;
  std::thread opener([&] {
    try {
      Posix::close(Posix::openReadOnly(fifo));
      error = "opened";
    } catch (const RepackError& e) {
      error = e.what();
    }
    done = true;
  });
  const pthread_t handle = opener.native_handle();
  for (int i = 0; i < 200 && !done; ++i) {
    ::pthread_kill(handle, SIGUSR1);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!done) {  // still waiting: let the open finish so the test can end
    int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    opener.join();
    if (writer >= 0) ::close(writer);
  } else {
    opener.join();
  }
  ::sigaction(SIGUSR1, &previous, nullptr);
  EXPECT_EQ(error, "open(" + fifo + ") failed: errno " + std::to_string(EINTR));
}

// Directories are made as the file manager makes them: every missing level, with the
// permissions the user's umask leaves of rwxrwxrwx.
TEST(FileLayer, DirectoriesFollowTheUmask) {
  const std::string dir = scratchDirectory();
  const mode_t previous = ::umask(002);
  Posix::createDirectory(dir + "/a/b");
  ::umask(previous);
  for (const std::string& path : {dir + "/a", dir + "/a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode & 0777, 0775u) << path;
  }
}

// Making a directory succeeds only when a directory is there afterwards: one that exists (or a
// link to one) is fine, anything else in its place is the platform's error, a link that points
// nowhere included (mkdir answers EEXIST for it, and nothing could be made inside).
TEST(FileLayer, ADirectoryIsMadeOrTheFailureIsReported) {
  const std::string dir = scratchDirectory();
  Posix::createDirectory(dir + "/real");
  ASSERT_EQ(::symlink((dir + "/real").c_str(), (dir + "/to-real").c_str()), 0);
  ASSERT_EQ(::symlink((dir + "/missing").c_str(), (dir + "/dangling").c_str()), 0);
  Posix::atomicWrite("x", dir + "/file", dir);
  struct Case {
    std::string name;
    std::optional<std::string> error;
  } cases[] = {
      {"real", std::nullopt},
      {"to-real", std::nullopt},
      {"file", "open(" + dir + "/file) failed: errno " + std::to_string(ENOTDIR)},
      {"dangling", "open(" + dir + "/dangling) failed: errno " + std::to_string(EEXIST)},
      {"dangling/below", "open(" + dir + "/dangling) failed: errno " + std::to_string(EEXIST)},
  };
  for (const auto& c : cases) {
    std::optional<std::string> error;
    try {
      Posix::createDirectory(dir + "/" + c.name);
    } catch (const RepackError& e) {
      error = e.what();
    }
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_EQ(Posix::entryKind(dir + "/missing"), Posix::EntryKind::absent);
}

// The writers' tiled operations over a file of two and a bit tiles.
TEST(WriterCore, TiledDigestAndCopy) {
  const std::string dir = scratchDirectory();
  std::string bytes(2 * WriterCore::tileBytes + 1000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 131 + 7);
  Posix::atomicWrite(bytes, dir + "/src.bin", dir);

  RepackAudit audit;
  int tiles = 0;
  auto digestOf = [](const std::string& text) {
    Sha256Stream s;
    s.update(text);
    return s.finalizeHex();
  };
  EXPECT_EQ(WriterCore::sha256OfFile(dir + "/src.bin", bytes.size() - 10, audit, [&] { ++tiles; }),
            digestOf(bytes.substr(0, bytes.size() - 10)));
  EXPECT_EQ(tiles, 3);
  EXPECT_EQ(audit.byteCopyTiles, 3u);
  EXPECT_EQ(audit.largestScratchBytes, WriterCore::tileBytes);
  EXPECT_EQ(WriterCore::sha256OfFile(dir + "/src.bin", 0, audit), digestOf(""));
  // A file shorter than asked for is an error, and a failing check stops before the next tile.
  EXPECT_THROW(WriterCore::sha256OfFile(dir + "/src.bin", bytes.size() + 1, audit), RepackError);
  tiles = 0;
  EXPECT_THROW(WriterCore::sha256OfFile(dir + "/src.bin", bytes.size(), audit,
                                        [&] {
                                          if (++tiles == 2) throw RepackError::configurationInvalid("stop");
                                        }),
               RepackError);
  EXPECT_EQ(tiles, 2);
  EXPECT_THROW(WriterCore::sha256OfFile(dir + "/missing.bin", 1, audit), RepackError);

  RepackAudit copyAudit;
  MmapHandle map(dir + "/src.bin");
  FdGuard out(Posix::createTruncating(dir + "/dst.bin"));
  const uint64_t count = WriterCore::tileBytes + 500;
  WriterCore::copyTiles(map, 300, count, out.get(), dir + "/dst.bin", 64, copyAudit);
  WriterCore::copyTiles(map, 0, 0, out.get(), dir + "/dst.bin", 0, copyAudit);
  const std::string copied = readAll(dir + "/dst.bin");
  ASSERT_EQ(copied.size(), 64 + count);
  EXPECT_EQ(copied.substr(64), bytes.substr(300, count));
  EXPECT_EQ(copyAudit.byteCopyTiles, 2u);
  EXPECT_EQ(copyAudit.intentionalCopyBytes, count);
  EXPECT_EQ(copyAudit.sourceBytesRead, count);
  EXPECT_EQ(copyAudit.outputBytesWritten, count);
}

// Dropped pages leave the process (they stay in the page cache) and read the file again when
// touched; the range is widened outward to whole pages.
TEST(MmapHandle, DroppedPagesAreNoLongerResident) {
  const std::string dir = scratchDirectory();
  const int64_t page = Posix::pageSize();
  std::string bytes(static_cast<size_t>(8 * page), '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + 3);
  Posix::atomicWrite(bytes, dir + "/src.bin", dir);
  MmapHandle map(dir + "/src.bin");
  auto touchAll = [&] {
    std::string seen(reinterpret_cast<const char*>(map.bytes(0)), bytes.size());
    EXPECT_EQ(seen, bytes);
  };
  struct Case {
    int64_t offset, length;
    std::vector<bool> resident;
  } cases[] = {
      {2 * page, 3 * page, {1, 1, 0, 0, 0, 1, 1, 1}},
      {2 * page + 10, page, {1, 1, 0, 0, 1, 1, 1, 1}},
      {page + 10, 0, {1, 0, 1, 1, 1, 1, 1, 1}},  // a zero length at an unaligned offset: its page
      {4 * page, 0, {1, 1, 1, 1, 1, 1, 1, 1}},   // at a page boundary: nothing
      {0, 8 * page, {0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    touchAll();
    ASSERT_EQ(residentPageCount(map.bytes(0), bytes.size()), 8u);
    map.dropPages(c.offset, c.length);
    EXPECT_EQ(residentPages(map.bytes(0), bytes.size()), c.resident) << c.offset << " " << c.length;
  }
  touchAll();
}

// Transport failures that another attempt may cure are those of a lost or unreachable
// connection; a reset HTTP/2 stream or session is a lost connection.
TEST(RetryPolicy, TransportFailuresOfALostConnectionAreRetried) {
  struct Case {
    int code;  // libcurl result
    bool retryable;
  } cases[] = {{28, true},  {7, true},   {6, true},   {5, true},   {56, true},  {55, true},  {52, true},
               {18, true},  {35, true},  {16, true},  {92, true},  {60, false}, {3, false},  {1, false},
               {47, false}, {23, false}, {61, false}, {77, false}};
  for (const auto& c : cases) EXPECT_EQ(transportFailureIsRetryable(c.code), c.retryable) << c.code;
}

TEST(RetryPolicy, BacksOffHonoursRetryAfterAndStopsOnOtherErrors) {
  RemoteRetryPolicy p{4, 1000000000ull, 16000000000ull, 3600000000000ull};
  std::vector<uint64_t> waits;
  RepackAudit audit;
  int calls = 0;
  auto now = [] { return std::chrono::system_clock::from_time_t(0); };
  auto op = [&]() -> int {
    ++calls;
    throw RepackError::remoteHTTPResponse("u", 503, calls == 2 ? std::optional<std::string>(" 120\r\n") : std::nullopt);
  };
  EXPECT_THROW(p.runWith<int>("l", &audit, now, [] { return 0; }, [&](uint64_t ns) { waits.push_back(ns); }, op), RepackError);
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(waits, (std::vector<uint64_t>{1000000000ull, 120000000000ull, 4000000000ull}));
  EXPECT_EQ(audit.remoteRetries.size(), 3u);
  EXPECT_EQ(audit.remoteRetries[2].attempt, 3);
  calls = 0;
  auto notFound = [&]() -> int {
    ++calls;
    throw RepackError::remoteHTTPResponse("u", 404, std::nullopt);
  };
  EXPECT_THROW(p.runWith<int>("l", nullptr, now, [] { return 0; }, [](uint64_t) {}, notFound), RepackError);
  EXPECT_EQ(calls, 1);
  EXPECT_THROW(RemoteRetryPolicy::retryAfterDelay("5.5", now()), RepackError);
  // White space is Unicode white space: a no-break or ideographic space is trimmed too.
  EXPECT_EQ(RemoteRetryPolicy::retryAfterDelay("\u00A05\u3000", now()), 5000000000ull);
  EXPECT_EQ(RemoteRetryPolicy::retryAfterDelay("\u2028Thu, 01 Jan 1970 00:00:10 GMT\u0085", now()), 10000000000ull);
  // The zone of the two dated forms is read as a time-zone name: GMT, UTC or UT with an optional
  // offset, or a North American abbreviation; the asctime form has none and is GMT.
  struct DateCase {
    const char* text;
    std::optional<uint64_t> seconds;  // none: refused as invalid
  } dates[] = {{"Thu, 01 Jan 1970 00:00:10 UTC", 10},
               {"Thursday, 01-Jan-70 00:00:10 UT", 10},
               {"Thu, 01 Jan 1970 01:00:10 GMT+01:00", 10},
               {"Thu, 01 Jan 1970 01:30:10 GMT+0130", 10},
               {"Wed, 31 Dec 1969 19:00:10 EST", 10},
               {"Wed, 31 Dec 1969 17:00:10 PDT", 10},
               {"Thu Jan  1 00:00:10 1970", 10},
               {"Thu, 01 Jan 1970 00:00:10 XYZ", std::nullopt},
               {"Thu, 01 Jan 1970 00:00:10", std::nullopt},
               {"Thu, 01 Jan 1970 00:00:10 GMT+25:00", std::nullopt}};
  for (const auto& d : dates) {
    if (d.seconds) {
      EXPECT_EQ(RemoteRetryPolicy::retryAfterDelay(d.text, now()), *d.seconds * 1000000000ull) << d.text;
    } else {
      EXPECT_THROW(RemoteRetryPolicy::retryAfterDelay(d.text, now()), RepackError) << d.text;
    }
  }
  EXPECT_EQ(RemoteRetryPolicy::retryAfterDelay("Thu, 01 Jan 1970 00:00:10 GMT", now()), 10000000000ull);
  // The obsolete form's two-digit year is read as a date formatter reads one: the year with those
  // digits that puts the date at or after this moment 80 years ago; more digits are the year
  // itself. A year read a century ahead turned a past date into a wait of decades, which ended
  // the download with the cap error.
  const time_t clock = ::time(nullptr);
  struct tm today = {};
  ::gmtime_r(&clock, &today);
  const int thisYear = today.tm_year + 1900;
  auto firstOrLastSecond = [](int year, bool last) {
    struct tm tm = {};
    tm.tm_year = year - 1900, tm.tm_mon = last ? 11 : 0, tm.tm_mday = last ? 31 : 1;
    if (last) tm.tm_hour = 23, tm.tm_min = 59, tm.tm_sec = 59;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
  };
  struct YearCase {
    int written, meant;  // years from this one
    bool lastSecond;     // of the year, else its first
  } years[] = {{-30, -30, false}, {10, 10, false}, {19, 19, true}, {20, -80, true}, {-80, 20, false}};
  for (const auto& y : years) {
    const int digits = (thisYear + y.written) % 100;
    const std::string text = std::string("Friday, ") + (y.lastSecond ? "31-Dec-" : "01-Jan-") +
                             char('0' + digits / 10) + char('0' + digits % 10) +
                             (y.lastSecond ? " 23:59:59 GMT" : " 00:00:00 GMT");
    EXPECT_EQ(RemoteRetryPolicy::parseHTTPDate(text), firstOrLastSecond(thisYear + y.meant, y.lastSecond)) << text;
  }
  EXPECT_EQ(RemoteRetryPolicy::parseHTTPDate("Sunday, 06-Nov-1994 08:49:37 GMT"),
            RemoteRetryPolicy::parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT"));
  EXPECT_NE(RemoteRetryPolicy::parseHTTPDate("Sunday, 06-Nov-1994 08:49:37 GMT"), std::nullopt);
}

/// A port of 127.0.0.1 that nothing listens on.
int closedLoopbackPort() {
  int port = 0;
  ::close(listenOnLoopback(port));
  return port;
}

/// Starts listening on the port only after a pause, then answers one request with an empty 200.
struct LateServer {
  std::thread thread;
  LateServer(int port, std::chrono::milliseconds pause)
      : thread([port, pause] {
          std::this_thread::sleep_for(pause);
          int at = port;
          int fd = listenOnLoopback(at);
          pollfd p{fd, POLLIN, 0};
          if (fd >= 0 && ::poll(&p, 1, 5000) == 1) {
            int client = ::accept(fd, nullptr, nullptr);
            std::string request;
            char buffer[1024];
            ssize_t n;
            while (request.find("\r\n\r\n") == std::string::npos && (n = ::read(client, buffer, sizeof buffer)) > 0)
              request.append(buffer, static_cast<size_t>(n));
            const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
            (void)!::write(client, answer.data(), answer.size());
            ::close(client);
          }
          if (fd >= 0) ::close(fd);
        }) {}
  ~LateServer() { thread.join(); }
};

// A session that waits for connectivity waits for a server it cannot reach yet instead of
// failing, up to its resource time-out; one that does not fails at once.
TEST(DownloadSession, WaitsForConnectivityWhenAsked) {
  RemoteTransportSettings::allowPlainHTTPForTesting() = true;
  const int port = closedLoopbackPort();
  HttpRequest head;
  head.method = "HEAD";
  head.url = "http://127.0.0.1:" + std::to_string(port) + "/f";
  RemoteDownloadSessionPolicy failing;
  failing.waitsForConnectivity = false;
  EXPECT_THROW(RemoteDownloadSession(failing).metadata(head), TransportError);
  {
    LateServer server(port, std::chrono::milliseconds(600));
    EXPECT_EQ(RemoteDownloadSession().metadata(head).status, 200);
  }
  RemoteDownloadSessionPolicy brief;
  brief.resourceTimeoutSeconds = 1;
  const std::string dir = scratchDirectory();
  HttpRequest range;
  range.url = head.url;
  range.setHeader("Range", "bytes=0-9");
  EXPECT_THROW(RemoteDownloadSession(brief).downloadRange(range, dir + "/r.tmp", {"f", 0, 10, 10, std::nullopt}, nullptr),
               TransportError);
  EXPECT_EQ(Posix::entryKind(dir + "/r.tmp"), Posix::EntryKind::absent);
}

TEST(HttpRules, RedactionOriginsAndRedirects) {
  EXPECT_EQ(redactedURLString("https://user:pw@hub.example/a/b?token=1#f"), "https://hub.example/a/b");
  EXPECT_EQ(ParsedURL::parse("HTTPS://Hub.Example/x")->origin(), ParsedURL::parse("https://hub.example:443/y")->origin());
  EXPECT_NE(ParsedURL::parse("https://hub.example:8443/")->origin(), ParsedURL::parse("https://hub.example/")->origin());
  EXPECT_EQ(normalizedETag(std::string(" \"ABC\" ")), "abc");
  EXPECT_EQ(normalizedETag(std::string("\u202F\"ABC\"\u00A0")), "abc");
  EXPECT_FALSE(normalizedETag(std::string("\u3000")).has_value());
  EXPECT_FALSE(normalizedETag(std::string("W/\"abc\"")).has_value());
  EXPECT_EQ(parseDecimalInteger("-0"), 0u);
  EXPECT_FALSE(parseDecimalInteger("-1").has_value());
  EXPECT_FALSE(parseDecimalInteger("18446744073709551616").has_value());

  RemoteTransportSettings::allowPlainHTTPForTesting() = false;
  HttpRequest r;
  r.url = "https://hub.example/f";
  r.setHeader("Authorization", "Bearer t");
  r.setHeader("Range", "bytes=0-9");
  RemoteRedirectPolicy policy(r, 5);
  auto same = policy.nextRequest(r.url, "https://HUB.example/g");
  EXPECT_EQ(same.header("Authorization"), "Bearer t");
  auto other = policy.nextRequest(same.url, "https://cdn.example/h");
  EXPECT_FALSE(other.header("Authorization").has_value());
  EXPECT_EQ(other.header("Range"), "bytes=0-9");
  auto back = policy.nextRequest(other.url, "https://hub.example/i");
  EXPECT_FALSE(back.header("Authorization").has_value());  // dropped for good
  EXPECT_THROW(policy.nextRequest(back.url, "http://hub.example/j"), RepackError);
  RemoteMetadataRedirectPolicy meta(r, 5);
  EXPECT_FALSE(meta.redirectedRequest("https://hub.example:444/x", r.url).has_value());
  EXPECT_TRUE(meta.redirectedRequest("/relative", r.url).has_value());
  RemoteTransportSettings::allowPlainHTTPForTesting() = true;
}

// A Location is a URL reference resolved against the URL that answered with it, as RFC 3986
// resolves references: a query of its own replaces the base's, an empty one keeps the base,
// dot segments are removed, and a "://" inside a query does not make a reference absolute.
TEST(HttpRules, RedirectLocationsResolveAsURLReferences) {
  const std::string base = "https://hub.example:8443/a/b/c?x=1";
  const std::pair<std::string, std::string> cases[] = {
      {"https://cdn.example/z?s=1", "https://cdn.example/z?s=1"},
      {"//cdn.example/z", "https://cdn.example/z"},
      {"/z", "https://hub.example:8443/z"},
      {"z", "https://hub.example:8443/a/b/z"},
      {"?y=2", "https://hub.example:8443/a/b/c?y=2"},
      {"", "https://hub.example:8443/a/b/c?x=1"},
      {"#f", "https://hub.example:8443/a/b/c?x=1"},
      {"../z", "https://hub.example:8443/a/z"},
      {"./z/.", "https://hub.example:8443/a/b/z/"},
      {"/a/./b/../../../z", "https://hub.example:8443/z"},
      {"/next?to=https://cdn.example/z", "https://hub.example:8443/next?to=https://cdn.example/z"},
  };
  for (const auto& [location, resolved] : cases) EXPECT_EQ(resolveRedirectLocation(base, location), resolved) << location;
  EXPECT_EQ(resolveRedirectLocation("https://hub.example", "z"), "https://hub.example/z");
}

// A Content-Range is cut at the first "/" and then the first "-" that have text before them,
// and empty pieces are dropped; what is left must be exactly the requested range and total.
TEST(HttpRules, ContentRangeIsCutIntoItsPieces) {
  const RemoteRangeExpectation x{"s.safetensors", 100, 50, 1000, std::nullopt};
  struct Case {
    std::string contentRange, error;
  } cases[] = {
      {"bytes 100-149/1000", ""},
      {"bytes +100-+149/1000", ""},
      {"bytes /100-149/1000", ""},
      {"bytes -100-149/1000", ""},
      {"bytes 100--149/1000", "wrong Content-Range bytes 100--149/1000"},
      {"bytes 100-149//1000", "wrong Content-Range bytes 100-149//1000"},
      {"bytes 100-149/1000/", "wrong Content-Range bytes 100-149/1000/"},
      {"bytes 100-149/*", "wrong Content-Range bytes 100-149/*"},
      {"bytes 100-149/", "wrong Content-Range bytes 100-149/"},
      {"bytes 100-148/1000", "wrong Content-Range bytes 100-148/1000"},
      {"Bytes 100-149/1000", "malformed Content-Range Bytes 100-149/1000"},
  };
  for (const auto& c : cases) {
    HttpResponse r;
    r.status = 206;
    r.headers = {{"Content-Length", "50"}, {"Content-Range", c.contentRange}};
    try {
      acceptRangeResponse(r, x);
      EXPECT_EQ(c.error, "") << c.contentRange;
    } catch (const RepackError& e) {
      EXPECT_EQ(std::string(e.what()), c.error.empty() ? "" : "remote protocol invalid: " + c.error) << c.contentRange;
    }
  }
}

}  // namespace
}  // namespace skerrow::testing
