// The bytes each family's runner reads of its resident tensors.
#include "Skerrow/Runtime/Inference/ResidentTensorSizes.h"

#include <algorithm>
#include <initializer_list>

#include "Skerrow/Infrastructure/ModelIO/ModelError.h"

namespace skerrow {

namespace {

// The product of the sizes, a negative one counted as 0; one past 64 bits stays at the largest
// value, which no tensor holds.
uint64_t product(std::initializer_list<int64_t> sizes) {
  uint64_t p = 1;
  // Clamping comes before the cast, since -1 would otherwise turn into the largest unsigned value.
  // The return at the first overflow keeps a later 0 from bringing the product back down.
  for (int64_t s : sizes)
    if (__builtin_mul_overflow(p, uint64_t(std::max<int64_t>(s, 0)), &p)) return UINT64_MAX;
  return p;
}

// Collects the needs in the order the family functions add them. A matrix records a group size for
// its scales and biases, while plain values record 0, which checkResidentTensorSizes takes as
// having neither.
class Needs {
 public:
  std::vector<ResidentTensorNeed> list;

  /// A rows × cols affine matrix of `bits`-bit codes with a bfloat16 scale and bias per 64 columns.
  void matrix(const std::string& name, int64_t rows, int64_t cols, int bits) {
    // Counted in bits first: 4 rows of 256 columns at 4 bits are 4096 bits, so 512 bytes, with 4 *
    // (256 / 64) * 2 = 32 bytes of scales and as many of biases.
    const uint64_t codes = product({rows, cols, bits});
    // The overflow mark is not divided by 8, as the quotient would pass for a real size.
    list.push_back({name, codes == UINT64_MAX ? codes : codes / 8, product({rows, std::max<int64_t>(cols, 0) / 64, 2})});
  }
  /// `count` values of `width` bytes each.
  void values(const std::string& name, int64_t count, int64_t width) { list.push_back({name, product({count, width}), 0}); }
};

std::string layer(const char* prefix, int64_t l, const char* suffix) { return prefix + std::to_string(l) + suffix; }

// The Gemma 4 and Qwen 3.6 runner.
void gemmaAndQwen(const ArchConfig& c, int64_t sharedBits, int64_t routerBits, Needs& n) {
  const int64_t d = c.hiddenSize, V = c.vocabSize, Hq = c.numHeads, E = c.numExperts, I = c.intermediateSize;
  const char* P = "language_model.model.layers.";
  n.matrix("language_model.model.embed_tokens.weight", V, d, 4);
  // With tied embeddings no separate output matrix is asked for.
  if (!c.tieWordEmbeddings) n.matrix("language_model.lm_head.weight", V, d, 4);
  n.values("language_model.model.norm.weight", d, 2);
  const bool gemma = c.family == ModelFamily::gemma4;
  for (int64_t l = 0; l < c.numLayers; ++l) {
    auto name = [&](const char* suffix) { return layer(P, l, suffix); };
    n.values(name(".input_layernorm.weight"), d, 2);
    n.values(name(".post_attention_layernorm.weight"), d, 2);
    if (c.layerIsLinear(l)) {
      const LinearAttentionConfig& la = c.linearAttention;
      n.matrix(name(".linear_attn.in_proj_qkv.weight"), la.qkvDim(), d, 4);
      n.matrix(name(".linear_attn.in_proj_z.weight"), la.valueDim(), d, 4);
      n.matrix(name(".linear_attn.in_proj_a.weight"), la.numVHeads, d, 4);
      n.matrix(name(".linear_attn.in_proj_b.weight"), la.numVHeads, d, 4);
      n.matrix(name(".linear_attn.out_proj.weight"), d, la.valueDim(), 4);
      // One kernel of convKernelSize values for each query, key and value channel, hence a plain
      // product and no second channel dimension.
      n.values(name(".linear_attn.conv1d.weight"), la.qkvDim() * la.convKernelSize, 2);
      n.values(name(".linear_attn.A_log"), la.numVHeads, 4);
      n.values(name(".linear_attn.dt_bias"), la.numVHeads, 2);
      n.values(name(".linear_attn.norm.weight"), la.valueHeadDim, 2);
    } else {
      // Gated attention projects a gate beside each query row.
      const bool full = c.attnOutputGate || c.layerIsFull(l);
      const int64_t hd = full ? c.fullHeadDim : c.headDim, kvh = full ? c.numFullKVHeads : c.numKVHeads;
      // With 16 heads of 128, a gated model needs 2 * 16 * 128 = 4096 rows and an ungated one
      // 2048. The output projection below keeps the single width, because the gate adds no columns
      // there.
      n.matrix(name(".self_attn.q_proj.weight"), (c.attnOutputGate ? 2 : 1) * Hq * hd, d, 4);
      n.matrix(name(".self_attn.k_proj.weight"), kvh * hd, d, 4);
      // The value projection is left out only on a full layer of an ungated model with
      // attentionKEqV set; a gated model needs it regardless of that flag.
      if (c.attnOutputGate || !(full && c.attentionKEqV)) n.matrix(name(".self_attn.v_proj.weight"), kvh * hd, d, 4);
      n.matrix(name(".self_attn.o_proj.weight"), d, Hq * hd, 4);
      // The norms are one head wide, so a single set of values serves all heads of the layer.
      n.values(name(".self_attn.q_norm.weight"), hd, 2);
      n.values(name(".self_attn.k_norm.weight"), hd, 2);
    }
    if (c.ffnSandwichNorms) {
      for (const char* norm : {".pre_feedforward_layernorm.weight", ".pre_feedforward_layernorm_2.weight",
                               ".post_feedforward_layernorm.weight", ".post_feedforward_layernorm_1.weight",
                               ".post_feedforward_layernorm_2.weight"})
        n.values(name(norm), d, 2);
      n.values(name(".layer_scalar"), 1, 2);
    }
    // One row per expert. Only the router is sized here; the experts' own weights are not among
    // the needs.
    n.matrix(name(gemma ? ".router.proj.weight" : ".mlp.gate.weight"), E, d, int(routerBits));
    if (c.routerScaled) {
      n.values(name(".router.scale"), d, 2);
      n.values(name(".router.per_expert_scale"), E, 2);
    }
    // Other widths are refused by the runner before it reads anything.
    if (sharedBits == 4 || sharedBits == 8) {
      const char* shared = gemma ? ".mlp." : ".mlp.shared_expert.";
      n.matrix(name(shared) + "gate_proj.weight", I, d, int(sharedBits));
      n.matrix(name(shared) + "up_proj.weight", I, d, int(sharedBits));
      n.matrix(name(shared) + "down_proj.weight", d, I, int(sharedBits));
    }
    // A single row at a fixed 8 bits, independent of sharedBits: a hidden size of 2048 needs 2048
    // bytes of codes and 64 bytes each of scales and biases.
    if (c.sharedExpertGated) n.matrix(name(".mlp.shared_expert_gate.weight"), 1, d, 8);
  }
}

// Two independent choices shape each layer: short convolution or attention, then dense
// feed-forward or experts. Changing a 4-bit projection's name or shape here calls for the same
// change in lfm2OneRowMatrices, which lists them again for conversion.
void lfm2(const ArchConfig& c, Needs& n) {
  const int64_t h = c.hiddenSize, qd = c.numHeads * c.headDim, kvd = c.numKVHeads * c.headDim, I = c.intermediateSize,
                E = c.numExperts;
  const char* P = "model.layers.";
  // Six-bit codes are counted as packed without padding, so a row of 1024 columns takes 768 bytes.
  n.matrix("model.embed_tokens.weight", c.vocabSize, h, 6);
  n.values("model.embedding_norm.weight", h, 2);
  // The mask's length also bounds the loop, so layers beyond it get no needs.
  for (int64_t l = 0; l < c.numLayers && l < int64_t(c.fullAttentionLayerMask.size()); ++l) {
    auto name = [&](const char* suffix) { return layer(P, l, suffix); };
    n.values(name(".operator_norm.weight"), h, 2);
    n.values(name(".ffn_norm.weight"), h, 2);
    if (c.layerIsShortConv(l)) {
      n.matrix(name(".conv.in_proj.weight"), 3 * h, h, 4);
      // The kernel length comes from the linearAttention settings, although this family's layers
      // here are short convolutions or attention.
      n.values(name(".conv.conv.weight"), h * c.linearAttention.convKernelSize, 2);
      n.matrix(name(".conv.out_proj.weight"), h, h, 4);
    } else {
      n.matrix(name(".self_attn.q_proj.weight"), qd, h, 4);
      n.matrix(name(".self_attn.k_proj.weight"), kvd, h, 4);
      n.matrix(name(".self_attn.v_proj.weight"), kvd, h, 4);
      n.matrix(name(".self_attn.out_proj.weight"), h, qd, 4);
      n.values(name(".self_attn.q_layernorm.weight"), c.headDim, 2);
      n.values(name(".self_attn.k_layernorm.weight"), c.headDim, 2);
    }
    if (c.layerIsDenseFFN(l)) {
      n.matrix(name(".feed_forward.gate_proj.weight"), I, h, 4);
      n.matrix(name(".feed_forward.up_proj.weight"), I, h, 4);
      n.matrix(name(".feed_forward.down_proj.weight"), h, I, 4);
    } else {
      // The router is plain 4-byte values, not a quantized matrix: 32 experts at a hidden size of
      // 1024 need 131072 bytes and no scales.
      n.values(name(".feed_forward.gate.weight"), E * h, 4);
      n.values(name(".feed_forward.expert_bias"), E, 4);
    }
  }
}

// The embedding is 8-bit and the output matrix 4-bit, and both are always listed;
// tieWordEmbeddings is not consulted.
void flint(const ArchConfig& c, Needs& n) {
  const int64_t H = c.hiddenSize, qd = c.numHeads * c.headDim, kvd = c.numKVHeads * c.headDim, E = c.numExperts;
  const char* P = "model.layers.";
  n.matrix("model.embed_tokens.weight", c.vocabSize, H, 8);
  n.matrix("lm_head.weight", c.vocabSize, H, 4);
  n.values("model.norm.weight", H, 2);
  for (int64_t l = 0; l < c.numLayers; ++l) {
    auto name = [&](const char* suffix) { return layer(P, l, suffix); };
    n.values(name(".input_layernorm.weight"), H, 2);
    n.values(name(".post_attention_layernorm.weight"), H, 2);
    n.matrix(name(".self_attn.q_proj.weight"), qd, H, 4);
    n.matrix(name(".self_attn.k_proj.weight"), kvd, H, 4);
    n.matrix(name(".self_attn.v_proj.weight"), kvd, H, 4);
    n.matrix(name(".self_attn.o_proj.weight"), H, qd, 4);
    n.values(name(".self_attn.q_norm.weight"), c.headDim, 2);
    n.values(name(".self_attn.k_norm.weight"), c.headDim, 2);
    n.values(name(".self_attn.softmax_offset"), c.numHeads, 2);
    const bool dense = c.layerIsDenseFFN(l);
    // Dense layers and expert layers share the same three projections; only the width and the name
    // prefix differ, and both must follow the same flag.
    const int64_t width = dense ? c.intermediateSize : c.sharedExpertIntermediateSize;
    const char* ffn = dense ? ".mlp." : ".mlp.shared_expert.";
    n.matrix(name(ffn) + "gate_proj.weight", width, H, 4);
    n.matrix(name(ffn) + "up_proj.weight", width, H, 4);
    n.matrix(name(ffn) + "down_proj.weight", H, width, 4);
    if (!dense) {
      // Router and bias values are 2 bytes wide here, against 4 in lfm2, so the two families'
      // entries are not interchangeable.
      n.values(name(".mlp.gate.weight"), E * H, 2);
      n.values(name(".mlp.gate.expert_bias"), E, 2);
    }
  }
}

}  // namespace

// The two bit widths reach only the Gemma and Qwen branch; the other families have theirs fixed in
// their functions. A family value matching no case yields an empty list, and then nothing is
// checked.
std::vector<ResidentTensorNeed> residentTensorNeeds(const ArchConfig& config, int64_t sharedExpertBits, int64_t routerBits) {
  Needs n;
  switch (config.family) {
    case ModelFamily::gemma4:
    case ModelFamily::qwen36: gemmaAndQwen(config, sharedExpertBits, routerBits, n); break;
    case ModelFamily::lfm2moe: lfm2(config, n); break;
    case ModelFamily::flint: flint(config, n); break;
  }
  // A member of a local is not moved implicitly on return, so the explicit move saves copying
  // every name.
  return std::move(n.list);
}

// Stops at the first shortfall, in list order. Only a shorter entry is refused; extra bytes pass.
// A need that overflowed to the largest value fails against any smaller recorded size.
void checkResidentTensorSizes(const ResidentIndex& index, const std::vector<ResidentTensorNeed>& needs) {
  for (const ResidentTensorNeed& need : needs) {
    auto it = index.entries.find(need.name);
    if (it == index.entries.end()) continue;
    const ResidentIndexEntry& e = it->second;
    // Throws, so the tests below run on only while each part is long enough.
    auto refuse = [&](const char* part, uint64_t held, uint64_t read) {
      throw ModelError::indexCorrupt("tensor " + need.name + " holds " + std::to_string(held) + " bytes of " + part +
                                     " where the model reads " + std::to_string(read));
    };
    if (e.sizeBytes < need.bytes) refuse(need.groupBytes ? "weights" : "values", e.sizeBytes, need.bytes);
    // For plain values, whatever scale and bias sizes the index records are ignored.
    if (need.groupBytes == 0) continue;
    // Scales and biases are tested apart, each against the same need, so the message names the
    // part that is short.
    if (e.scaleSize < need.groupBytes) refuse("scales", e.scaleSize, need.groupBytes);
    if (e.biasSize < need.groupBytes) refuse("biases", e.biasSize, need.groupBytes);
  }
}

}  // namespace skerrow
