/*
 * Turns the tensor lists of a checkpoint into a plan of output files, without reading or writing
 * tensor data. build sorts each tensor name into one of three groups: towers that are left out,
 * resident tensors for a single file, and routed-expert tensors bundled by layer. Resident names
 * are ordered by a key and passed to ResidentFilePlan, while buildLayer lays out each full bundle
 * as equal, aligned blobs, one per expert. Malformed input ends in a RepackError, so a returned
 * plan has passed these checks. totalOutputBytes then adds up the sizes the plan implies.
 */
#include "SkerrowRepackCore/RepackPlan.h"

#include <algorithm>
#include <cstdio>
#include <tuple>

#include "SkerrowRepackCore/Posix.h"
#include "SkerrowRepackCore/RepackError.h"
#include "SkerrowRepackCore/SupportedModelSource.h"

namespace skerrow {

// These prefixes mark the vision and audio parts, which the text model leaves out. None of them
// begins with a language prefix, so a name can't be both.
static bool isTower(const std::string& n) {
  return n.starts_with("vision_tower.") || n.starts_with("embed_vision.") || n.starts_with("audio_tower.");
}
// The trailing dot matters: it keeps a name such as "model_extra.weight" from passing as part of
// "model.".
static const char* languagePrefix(RepackModelFamily f) {
  return f == RepackModelFamily::gemma4 || f == RepackModelFamily::qwen36 ? "language_model." : "model.";
}

// Reads the number between ".layers." and the next dot, so "model.layers.12.mlp.gate.weight" gives
// 12. A name that stops right after the number gives nullopt, because the closing dot is required.
// The result can be negative, and callers must check its range.
std::optional<int64_t> RepackPlan::layerNumber(const std::string& name) {
  size_t at = name.find(".layers.");
  if (at == std::string::npos) return std::nullopt;
  // 8 is the length of ".layers.", so start points at the first character of the number.
  size_t start = at + 8;
  size_t dot = name.find('.', start);
  if (dot == std::string::npos) return std::nullopt;
  std::string run = name.substr(start, dot - start);
  size_t i = 0;
  bool negative = false;
  if (!run.empty() && (run[0] == '+' || run[0] == '-')) {
    negative = run[0] == '-';
    i = 1;
  }
  // Rejects an empty number, as in ".layers..", and a sign with no digits after it.
  if (i >= run.size()) return std::nullopt;
  // The magnitude, with room for the most negative value.
  uint64_t magnitude = 0;
  for (; i < run.size(); ++i) {
    if (run[i] < '0' || run[i] > '9') return std::nullopt;
    // Both steps are checked, so a long run of digits is rejected instead of wrapping round to a
    // small, plausible layer.
    if (__builtin_mul_overflow(magnitude, uint64_t(10), &magnitude) ||
        __builtin_add_overflow(magnitude, uint64_t(run[i] - '0'), &magnitude))
      return std::nullopt;
  }
  // A negative number may be one larger in magnitude than a positive one: 9223372036854775808 is
  // allowed only with a minus sign.
  const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
  if (magnitude > limit) return std::nullopt;
  // Negates while still unsigned, so the most negative value causes no signed overflow. For "-5"
  // the subtraction wraps to 2^64 - 5, which converts to -5.
  return negative ? int64_t(0 - magnitude) : int64_t(magnitude);
}

// Tells which of the three expert projections a name belongs to, or nullopt for anything else. The
// family marker has to be present too, so a dense ".mlp.gate_proj." or a
// ".mlp.shared_expert.gate_proj." tensor stays resident. Scales and biases would match as well,
// but build skips them before it asks.
std::optional<std::string> RepackPlan::routedExpertRole(const std::string& n, RepackModelFamily f) {
  const char* marker = f == RepackModelFamily::gemma4 ? ".experts.switch_glu."
                       : f == RepackModelFamily::lfm2moe ? ".feed_forward.switch_mlp."
                                                         : ".mlp.switch_mlp.";
  if (n.find(marker) == std::string::npos) return std::nullopt;
  if (n.find(".gate_proj.") != std::string::npos) return "gate";
  if (n.find(".up_proj.") != std::string::npos) return "up";
  if (n.find(".down_proj.") != std::string::npos) return "down";
  return std::nullopt;
}

// Gives a tensor its rank inside a layer. Rows are tried from top to bottom and the first match
// wins. Rows with endsWithTest set need the pattern at the end of the name; the others accept it
// anywhere.
int64_t RepackPlan::layerSlot(const std::string& n, RepackModelFamily f) {
  struct Row {
    bool endsWithTest;
    const char* pattern;
    int slot;
  };
  // Changing a slot number moves that tensor in the resident order, so these tables are part of
  // the output layout.
  static const std::vector<Row> gemma = {
      {false, ".self_attn.q_proj.weight", 0}, {false, ".self_attn.k_proj.weight", 1},
      {false, ".self_attn.v_proj.weight", 2}, {false, ".self_attn.o_proj.weight", 3},
      {false, ".self_attn.q_norm.weight", 4}, {false, ".self_attn.k_norm.weight", 5},
      {false, ".router.proj.weight", 6}, {false, ".router.scale", 7}, {false, ".router.per_expert_scale", 8},
      {false, ".mlp.gate_proj.weight", 9}, {false, ".mlp.up_proj.weight", 10}, {false, ".mlp.down_proj.weight", 11},
      {true, ".input_layernorm.weight", 12}, {true, ".post_attention_layernorm.weight", 13},
      {true, ".pre_feedforward_layernorm.weight", 14}, {true, ".pre_feedforward_layernorm_2.weight", 15},
      {true, ".post_feedforward_layernorm.weight", 16}, {true, ".post_feedforward_layernorm_1.weight", 17},
      {true, ".post_feedforward_layernorm_2.weight", 18}, {true, ".layer_scalar", 19}};
  static const std::vector<Row> qwen = {
      {false, ".self_attn.q_proj.weight", 0}, {false, ".self_attn.k_proj.weight", 1},
      {false, ".self_attn.v_proj.weight", 2}, {false, ".self_attn.o_proj.weight", 3},
      {false, ".self_attn.q_norm.weight", 4}, {false, ".self_attn.k_norm.weight", 5},
      {false, ".linear_attn.in_proj_qkv.weight", 6}, {false, ".linear_attn.in_proj_z.weight", 7},
      {false, ".linear_attn.in_proj_a.weight", 8}, {false, ".linear_attn.in_proj_b.weight", 9},
      {false, ".linear_attn.conv1d.weight", 10}, {true, ".linear_attn.A_log", 11}, {true, ".linear_attn.dt_bias", 12},
      {false, ".linear_attn.norm.weight", 13}, {false, ".linear_attn.out_proj.weight", 14},
      {false, ".mlp.gate.weight", 15}, {false, ".mlp.shared_expert_gate.weight", 16},
      {false, ".mlp.shared_expert.gate_proj.weight", 17}, {false, ".mlp.shared_expert.up_proj.weight", 18},
      {false, ".mlp.shared_expert.down_proj.weight", 19}, {true, ".input_layernorm.weight", 20},
      {true, ".post_attention_layernorm.weight", 21}};
  static const std::vector<Row> lfm = {
      {false, ".conv.in_proj.weight", 0}, {false, ".conv.conv.weight", 1}, {false, ".conv.out_proj.weight", 2},
      {false, ".self_attn.q_proj.weight", 3}, {false, ".self_attn.k_proj.weight", 4},
      {false, ".self_attn.v_proj.weight", 5}, {false, ".self_attn.out_proj.weight", 6},
      {false, ".self_attn.q_layernorm.weight", 7}, {false, ".self_attn.k_layernorm.weight", 8},
      {false, ".feed_forward.gate.weight", 9}, {true, ".feed_forward.expert_bias", 10},
      {false, ".feed_forward.gate_proj.weight", 11}, {false, ".feed_forward.up_proj.weight", 12},
      {false, ".feed_forward.down_proj.weight", 13}, {true, ".operator_norm.weight", 14}, {true, ".ffn_norm.weight", 15}};
  // The rows here aren't sorted by slot and slot 9 has no row. That is harmless, because only the
  // relative size of the numbers matters to the sort.
  static const std::vector<Row> flint = {
      {false, ".self_attn.q_proj.weight", 0}, {false, ".self_attn.k_proj.weight", 1},
      {false, ".self_attn.v_proj.weight", 2}, {false, ".self_attn.o_proj.weight", 3},
      {false, ".self_attn.q_norm.weight", 4}, {false, ".self_attn.k_norm.weight", 5},
      {true, ".self_attn.softmax_offset", 6}, {false, ".mlp.shared_expert.gate_proj.weight", 10},
      {false, ".mlp.shared_expert.up_proj.weight", 11}, {false, ".mlp.shared_expert.down_proj.weight", 12},
      {false, ".mlp.gate.weight", 7}, {true, ".mlp.gate.expert_bias", 8}, {false, ".mlp.gate_proj.weight", 13},
      {false, ".mlp.up_proj.weight", 14}, {false, ".mlp.down_proj.weight", 15}, {true, ".input_layernorm.weight", 16},
      {true, ".post_attention_layernorm.weight", 17}};
  // flint is the fallback, so a family added to the enumeration would silently use its table until
  // it gets a branch here.
  const auto& rows = f == RepackModelFamily::gemma4 ? gemma : f == RepackModelFamily::qwen36 ? qwen
                     : f == RepackModelFamily::lfm2moe ? lfm : flint;
  for (const auto& r : rows)
    if (r.endsWithTest ? n.ends_with(r.pattern) : n.find(r.pattern) != std::string::npos) return r.slot;
  // Larger than the slots in the tables, so unlisted tensors come last within their layer and are
  // ordered by name.
  return 100;
}

// Pads to at least two digits and never cuts: 7 gives "layer_07.bin" and 123 gives
// "layer_123.bin". The longest int64_t needs 31 bytes with the terminator, so 48 is enough.
std::string RepackPlan::layerFileName(int64_t number) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "layer_%02lld.bin", static_cast<long long>(number));
  return buf;
}

using OrderKey = std::tuple<int, int64_t, int64_t, std::string>;
// Tuples compare from left to right: group, layer, slot, then name. The groups run embedding 0,
// layers 1, everything else 2, final norm 3, output head 4. With gemma4,
// "language_model.model.layers.3.self_attn.v_proj.weight" gets {1, 3, 2, name}. The layer is
// compared as a number, so layer 2 comes before layer 10, which plain name order would reverse.
static OrderKey residentOrderKey(const std::string& n, RepackModelFamily f) {
  if (n == "language_model.model.embed_tokens.weight" || n == "model.embed_tokens.weight") return {0, 0, 0, n};
  if (n == "language_model.model.norm.weight" || n == "model.embedding_norm.weight" || n == "model.norm.weight")
    return {3, 0, 0, n};
  if (n == "language_model.lm_head.weight" || n == "lm_head.weight") return {4, 0, 0, n};
  if (auto layer = RepackPlan::layerNumber(n)) return {1, *layer, RepackPlan::layerSlot(n, f), n};
  return {2, 0, 0, n};
}

static std::string dimsText(const std::vector<uint64_t>& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) s += (i ? ", " : "") + std::to_string(shape[i]);
  return s + "]";
}

// Plans one file of expert blobs. A blob holds weights, scales and biases for gate, then up, then
// down, and has the same layout for each expert. With 64 experts, 1048576 bytes of gate weights
// and 65536 each of scales and biases, the gate slices start at 0, 16384 and 17408, and up begins
// at 18432. If up and down have the same sizes the blob is 55296 bytes, which rounds to a stride
// of 65536.
static LayerFilePlan buildLayer(const std::string& path, int64_t layerIndex, const std::map<std::string, std::string>& bundle,
                                const std::map<std::string, SourceTensor>& tensors,
                                const IndexLoader::SourceMetadata& metadata, const ArchInfo& arch) {
  const int64_t E = arch.numExperts;
  // Must come before the divisions by the expert count further down.
  if (E <= 0) throw RepackError::configurationInvalid("routed experts need a positive num_experts");
  LayerFilePlan plan;
  plan.layerIndex = layerIndex;
  plan.path = path;
  // Running end of the blob: each slice starts here and then moves it forward, so the order of the
  // slice calls fixes the layout.
  uint64_t R = 0;
  for (const char* role : {"gate", "up", "down"}) {
    // at() can't fail for the callers here, because they check that the bundle has three entries
    // and there are only three roles.
    const std::string& W = bundle.at(role);
    auto wit = tensors.find(W);
    if (wit == tensors.end()) throw RepackError::missingTensor(W);
    const SourceTensor& w = wit->second;
    // The leading dimension must be the expert count, since the file is cut along that axis.
    if (w.dtype != SourceTensor::Dtype::u32 || w.shape.size() != 3 || w.shape[0] != static_cast<uint64_t>(E))
      throw RepackError::shapeMismatch(W, "expected U32 rank-3 with leading " + std::to_string(E) + ", got " +
                                              SourceTensor::dtypeName(w.dtype) + " " + dimsText(w.shape));
    // Drops the 7 characters of ".weight" to get the stem shared by the companions and by the keys
    // of the bit-width overrides.
    std::string base = W.ends_with(".weight") ? W.substr(0, W.size() - 7) : W;
    auto s = tensors.find(base + ".scales");
    if (s == tensors.end()) throw RepackError::missingScalesCompanion(W);
    auto b = tensors.find(base + ".biases");
    if (b == tensors.end()) throw RepackError::missingBiasesCompanion(W);
    if (s->second.dtype != SourceTensor::Dtype::bf16 || b->second.dtype != SourceTensor::Dtype::bf16)
      throw RepackError::dtypeMismatch(W, std::string("expected BF16 scales/biases, got ") +
                                              SourceTensor::dtypeName(s->second.dtype) + "/" +
                                              SourceTensor::dtypeName(b->second.dtype));
    const uint64_t e = static_cast<uint64_t>(E);
    // Each expert must get a whole number of bytes; a remainder would shift the slices of later
    // experts.
    if (w.sizeBytes % e || s->second.sizeBytes % e || b->second.sizeBytes % e)
      throw RepackError::shapeMismatch(W, "source bytes not evenly divisible by " + std::to_string(E) + " experts");
    // A width set for this tensor wins over the width of the whole model.
    auto ov = metadata.bitsOverrides.find(base);
    int64_t bits = ov != metadata.bitsOverrides.end() ? ov->second.bits : metadata.baseBits;
    if (bits <= 0 || bits > 32) throw RepackError::configurationInvalid("invalid bit width " + std::to_string(bits) + " for " + W);
    // Appends one slice and advances R, which it captures by reference. Only weights pass a bit
    // width; scales and biases pass nullopt and keep their stored shape.
    auto slice = [&](const SourceTensor& t, const char* component, uint8_t dtype, std::optional<int64_t> b2) {
      PerExpertTensorSlice sl;
      sl.role = role;
      sl.component = component;
      sl.dtype = dtype;
      // Removes the expert dimension, so the shape describes a single expert: [64, 128, 32]
      // becomes [128, 32]. The test for an empty shape avoids stepping past its end.
      sl.logicalShape.assign(t.shape.begin() + (t.shape.empty() ? 0 : 1), t.shape.end());
      if (b2) sl.logicalShape = unpackedShape(W, std::move(sl.logicalShape), *b2);
      sl.offsetInExpertBlob = R;
      sl.sizeInExpertBlob = t.sizeBytes / e;
      // Experts lie back to back in the source tensor, so the distance from one to the next equals
      // the size of one slice.
      sl.sourceOffsetPerExpert = sl.sizeInExpertBlob;
      sl.sourceTensor = t;
      sl.bitsForWeights = b2;
      if (__builtin_add_overflow(R, sl.sizeInExpertBlob, &R))
        throw RepackError::configurationInvalid("expert blob of layer " + std::to_string(layerIndex) + " overflows UInt64");
      plan.subTensors.push_back(std::move(sl));
    };
    slice(w, "weights", 0, bits);
    slice(s->second, "scales", 1, std::nullopt);
    slice(b->second, "biases", 1, std::nullopt);
  }
  // Checked before rounding, because adding 16383 to a larger value would wrap and give a tiny
  // stride.
  if (R > UINT64_MAX - 16383)
    throw RepackError::configurationInvalid("expert blob of layer " + std::to_string(layerIndex) + " overflows UInt64");
  // Rounds up to a multiple of 16384 and leaves exact multiples alone: 20000 becomes 32768, while
  // 16384 stays 16384.
  plan.expertStride = (R + 16383) / 16384 * 16384;
  plan.expertsPerLayer = E;
  return plan;
}

// The headers supply the tensors, metadata the quantization settings, and arch the family, layer
// count and expert count. The output directory is only used to form paths.
RepackPlan RepackPlan::build(const IndexLoader::SourceMetadata& metadata, const std::vector<Safetensors::Header>& headers,
                             const ArchInfo& arch, const std::string& outputDirectory) {
  // Merges all headers into one map. If two headers hold the same name, the later one replaces the
  // earlier. Iteration is in name order, so the plan doesn't depend on the order of distinct
  // tensors in the headers.
  std::map<std::string, SourceTensor> tensors;
  for (const auto& h : headers)
    for (const auto& t : h.tensors) tensors[t.name] = t;
  RepackPlan plan;
  plan.arch = arch;
  plan.baseMode = metadata.baseMode;
  plan.baseGroupSize = metadata.baseGroupSize;
  plan.bitsOverrideCount = static_cast<int64_t>(metadata.bitsOverrides.size());
  const RepackModelFamily family = arch.family;
  const std::string prefix = languagePrefix(family);
  std::vector<std::string> resident;
  std::map<int64_t, std::map<std::string, std::string>> bundles;
  for (const auto& [N, t] : tensors) {
    (void)t;
    // Recorded before the companion test below, so the list of left-out names also contains the
    // scales and biases of the towers.
    if (isTower(N)) plan.excludedMultimodalTensorNames.push_back(N);
    // Companions are placed together with their weight; one without a weight goes nowhere.
    if (N.ends_with(".scales") || N.ends_with(".biases")) continue;
    // This head lies outside the "model." prefix of its family and would otherwise be rejected as
    // unknown.
    if (family == RepackModelFamily::flint && N == "lm_head.weight") {
      resident.push_back(N);
      continue;
    }
    if (!N.starts_with(prefix.c_str())) {
      if (isTower(N)) continue;
      // Stops on a name it can't place, so no tensor with a weight of its own is dropped
      // unnoticed.
      throw RepackError::unknownTensorPrefix(N);
    }
    // A routed-expert name counts as one only with a layer number below the layer count; any
    // other tensor under the language prefix is resident.
    auto role = routedExpertRole(N, family);
    auto layer = role ? layerNumber(N) : std::nullopt;
    if (!role || !layer || *layer < 0 || *layer >= arch.numLayers) {
      resident.push_back(N);
      continue;
    }
    auto& bundle = bundles[*layer];
    // Names are unique, but different names can give the same slot: "layers.3." and "layers.03."
    // both parse as layer 3.
    if (bundle.count(*role))
      throw RepackError::configurationInvalid("two routed-expert tensors for layer " + std::to_string(*layer) + " role " + *role);
    bundle[*role] = N;
  }
  // The key ends with the name and names are unique, so no two keys are equal and the order is
  // fully determined.
  std::stable_sort(resident.begin(), resident.end(), [&](const std::string& a, const std::string& b) {
    return residentOrderKey(a, family) < residentOrderKey(b, family);
  });
  plan.resident = ResidentFilePlan::build(joinPath(outputDirectory, "model_weights.bin"), resident, tensors, metadata);
  const std::string expertsDir = joinPath(outputDirectory, "packed_experts");
  // Returns the error for a bundle with a missing role and lists the roles that were found, so the
  // absent one can be read off.
  auto incomplete = [](int64_t j, const std::map<std::string, std::string>& bundle) {
    std::string text = "[";
    bool first = true;
    for (const auto& [r, n] : bundle) {
      text += (first ? "" : ", ") + std::string("\"") + r + "\": \"" + n + "\"";
      first = false;
    }
    return RepackError::configurationInvalid("layer " + std::to_string(j) + " routed-expert bundle incomplete: " + text + "]");
  };
  if (family == RepackModelFamily::lfm2moe || family == RepackModelFamily::flint) {
    // Only the layers that hold experts get a file, numbered in layer order; the bundles are
    // already in that order (whatever layer count the configuration declares).
    for (const auto& [j, bundle] : bundles) {
      if (bundle.size() != 3) throw incomplete(j, bundle);
      // Numbers follow the count of files so far, not the source layer: experts in source layers 2
      // and 3 go to layer_00.bin and layer_01.bin. The same number becomes layerIndex.
      int64_t number = static_cast<int64_t>(plan.layers.size());
      plan.layers.push_back(buildLayer(joinPath(expertsDir, layerFileName(number)), number, bundle, tensors, metadata, arch));
    }
  } else {
    // Every layer is listed, one with no experts as an empty plan: a layer count no model has
    // would fill memory with them.
    if (arch.numLayers > maxListedLayers)
      throw RepackError::configurationInvalid("num_hidden_layers " + std::to_string(arch.numLayers) + " exceeds " +
                                              std::to_string(maxListedLayers));
    for (int64_t j = 0; j < arch.numLayers; ++j) {
      auto it = bundles.find(j);
      // The empty entry keeps position j in plan.layers equal to source layer j.
      if (it == bundles.end()) {
        LayerFilePlan lp;
        lp.layerIndex = j;
        lp.path = joinPath(expertsDir, layerFileName(j));
        plan.layers.push_back(lp);
        continue;
      }
      if (it->second.size() != 3) throw incomplete(j, it->second);
      plan.layers.push_back(buildLayer(joinPath(expertsDir, layerFileName(j)), j, it->second, tensors, metadata, arch));
    }
  }
  // Looks up the model by the hash of the index; the outcome is only stored in the plan and
  // doesn't change the layout.
  plan.matchedModelID = SourceFingerprint::matchedModelID(metadata.indexSha256Hex);
  return plan;
}

// Adds the index, the resident data and, for each layer, experts times stride; 64 experts at a
// stride of 65536 add 4194304 bytes. Padding inside the stride is included. Each step is checked,
// so an oversized plan throws instead of returning a small wrapped total.
uint64_t RepackPlan::totalOutputBytes() const {
  uint64_t total;
  if (__builtin_add_overflow(resident.indexSize, resident.residentSize, &total))
    throw RepackError::configurationInvalid("output size overflows UInt64");
  for (const auto& l : layers) {
    // Tested before the cast, which would turn a negative count into a huge unsigned one.
    if (l.expertsPerLayer < 0) throw RepackError::configurationInvalid("negative expert count");
    uint64_t size;
    if (__builtin_mul_overflow(static_cast<uint64_t>(l.expertsPerLayer), l.expertStride, &size) ||
        __builtin_add_overflow(total, size, &total))
      throw RepackError::configurationInvalid("output size overflows UInt64");
  }
  return total;
}

}  // namespace skerrow
