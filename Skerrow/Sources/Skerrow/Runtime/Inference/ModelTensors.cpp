// Resident tensor accessors.
#include "Skerrow/Infrastructure/ModelIO/ModelError.h"
#include "Skerrow/Runtime/Inference/Model.h"

namespace skerrow {

namespace {
// A range [offset, offset + size) of the file must lie inside the resident payload.
bool insidePayload(uint64_t offset, uint64_t size, const ResidentIndexHeader& h) {
  // A sum that wraps past 64 bits would come out small and pass the comparison below, so an
  // overflow in either one counts as outside.
  uint64_t end, payloadEnd;
  if (__builtin_add_overflow(offset, size, &end) || __builtin_add_overflow(h.indexSize, h.residentSize, &payloadEnd))
    return false;
  // With indexSize 4096 and residentSize 1000 the payload ends at 5096: offset 5000 with size 96
  // fits, size 97 does not, and offset 4000 is refused because it still lies in the index.
  return offset >= h.indexSize && end <= payloadEnd;
}
}  // namespace

// Looks the name up by exact match and turns the entry's file offsets into offsets within the
// shared resident buffer. The nearby accessors end here, so a tensor the index lacks throws
// tensorNotFound and never yields an empty view.
TensorView Model::resident(const std::string& name) const {
  auto it = residentIndex_->entries.find(name);
  if (it == residentIndex_->entries.end()) throw ModelError::tensorNotFound(name);
  const ResidentIndexEntry& e = it->second;
  const ResidentIndexHeader& h = residentIndex_->header;
  // Entries read by the older index rules carry unchecked ranges: check them before use.
  if (!insidePayload(e.fileOffset, e.sizeBytes, h) || (e.scaleSize != 0 && !insidePayload(e.scaleOffset, e.scaleSize, h)) ||
      (e.biasSize != 0 && !insidePayload(e.biasOffset, e.biasSize, h)))
    throw ModelError::indexCorrupt("tensor " + name + " lies outside the resident payload");
  TensorView v;
  v.buffer = residentBuffer_->buffer();
  // The buffer was loaded from indexSize onwards, so its byte 0 is the first payload byte: file
  // offset 4608 with indexSize 4096 becomes 512. The range check above already proved offset >=
  // indexSize, so the subtraction cannot wrap.
  v.offset = e.fileOffset - h.indexSize;
  v.length = e.sizeBytes;
  // Size 0 means the tensor has no scales. Its scaleOffset was not range checked in that case, so
  // it must not be used, and the view's scale fields stay as constructed.
  if (e.scaleSize != 0) {
    v.scaleOffset = e.scaleOffset - h.indexSize;
    v.scaleLength = e.scaleSize;
  }
  // Biases follow the same rule: an offset is only translated when its size is non-zero and its
  // range was checked.
  if (e.biasSize != 0) {
    v.biasOffset = e.biasOffset - h.indexSize;
    v.biasLength = e.biasSize;
  }
  v.shape = e.shape;
  v.dtype = e.dtype;
  // The map is keyed by offset within the buffer, not within the file, so the lookup must use
  // v.offset. The pointer stays null when the load converted no matrix. A kernel has to honour
  // this flag, because converted rows no longer lie in the order the file has.
  v.rowBlocks = residentRowBlocks_ && residentRowBlocks_->count(v.offset);
  return v;
}

// Adds up the sizes recorded for the converted matrices; 0 when none was converted.
uint64_t Model::residentRowBlockBytes() const {
  uint64_t bytes = 0;
  if (residentRowBlocks_)
    for (const auto& [offset, size] : *residentRowBlocks_) bytes += size;
  return bytes;
}

// A manifest without quantization settings counts as 8 bits. Model::load repeats this default when
// it checks tensor sizes, so both places must change together.
int64_t Model::sharedExpertWeightBits() const { return manifest_->quant ? manifest_->quant->sharedExpert.weightBits : 8; }
// Takes the manifest as an argument because load() needs the value before a Model exists. The
// default here is 4 bits, not the 8 of the shared expert.
int64_t Model::routerWeightBits(const Manifest& m) { return m.quant ? m.quant->router.weightBits : 4; }

TensorView Model::embedding() const { return resident("language_model.model.embed_tokens.weight"); }
// With tied embeddings the output head is the embedding matrix itself, and lm_head.weight is not
// looked up, so the index need not hold it.
TensorView Model::lmHead() const {
  return config_->tieWordEmbeddings ? embedding() : resident("language_model.lm_head.weight");
}
TensorView Model::finalNorm() const { return resident("language_model.model.norm.weight"); }

// The suffix brings its own leading dot: layer 3 with ".layer_scalar" gives
// "language_model.model.layers.3.layer_scalar". The layer number is not range checked here; one
// without an entry ends in tensorNotFound.
TensorView Model::layerTensor(int64_t layer, const char* suffix) const {
  return resident("language_model.model.layers." + std::to_string(layer) + suffix);
}

TensorView Model::qProj(int64_t l) const { return layerTensor(l, ".self_attn.q_proj.weight"); }
TensorView Model::kProj(int64_t l) const { return layerTensor(l, ".self_attn.k_proj.weight"); }
TensorView Model::vProj(int64_t l) const { return layerTensor(l, ".self_attn.v_proj.weight"); }
TensorView Model::oProj(int64_t l) const { return layerTensor(l, ".self_attn.o_proj.weight"); }
TensorView Model::qNorm(int64_t l) const { return layerTensor(l, ".self_attn.q_norm.weight"); }
TensorView Model::kNorm(int64_t l) const { return layerTensor(l, ".self_attn.k_norm.weight"); }
TensorView Model::inputNorm(int64_t l) const { return layerTensor(l, ".input_layernorm.weight"); }
TensorView Model::postAttnNorm(int64_t l) const { return layerTensor(l, ".post_attention_layernorm.weight"); }
TensorView Model::preFFN(int64_t l) const { return layerTensor(l, ".pre_feedforward_layernorm.weight"); }
TensorView Model::preFFN2(int64_t l) const { return layerTensor(l, ".pre_feedforward_layernorm_2.weight"); }
TensorView Model::postFFN(int64_t l) const { return layerTensor(l, ".post_feedforward_layernorm.weight"); }
TensorView Model::postFFN1(int64_t l) const { return layerTensor(l, ".post_feedforward_layernorm_1.weight"); }
TensorView Model::postFFN2(int64_t l) const { return layerTensor(l, ".post_feedforward_layernorm_2.weight"); }
TensorView Model::routerScale(int64_t l) const { return layerTensor(l, ".router.scale"); }
TensorView Model::routerPerExpertScale(int64_t l) const { return layerTensor(l, ".router.per_expert_scale"); }
TensorView Model::layerScalar(int64_t l) const { return layerTensor(l, ".layer_scalar"); }
TensorView Model::sharedExpertScalarGate(int64_t l) const { return layerTensor(l, ".mlp.shared_expert_gate.weight"); }
TensorView Model::linearInProjQKV(int64_t l) const { return layerTensor(l, ".linear_attn.in_proj_qkv.weight"); }
TensorView Model::linearInProjZ(int64_t l) const { return layerTensor(l, ".linear_attn.in_proj_z.weight"); }
TensorView Model::linearInProjA(int64_t l) const { return layerTensor(l, ".linear_attn.in_proj_a.weight"); }
TensorView Model::linearInProjB(int64_t l) const { return layerTensor(l, ".linear_attn.in_proj_b.weight"); }
TensorView Model::linearOutProj(int64_t l) const { return layerTensor(l, ".linear_attn.out_proj.weight"); }
TensorView Model::linearConv1d(int64_t l) const { return layerTensor(l, ".linear_attn.conv1d.weight"); }
TensorView Model::linearALog(int64_t l) const { return layerTensor(l, ".linear_attn.A_log"); }
TensorView Model::linearDtBias(int64_t l) const { return layerTensor(l, ".linear_attn.dt_bias"); }
TensorView Model::linearNorm(int64_t l) const { return layerTensor(l, ".linear_attn.norm.weight"); }

// The router's name differs by family in both prefix and suffix, so it cannot go through
// layerTensor(): lfm2moe and flint names start at "model.layers.", without "language_model.".
TensorView Model::router(int64_t layer) const {
  const std::string L = std::to_string(layer);
  switch (config_->family) {
    case ModelFamily::gemma4: return resident("language_model.model.layers." + L + ".router.proj.weight");
    case ModelFamily::qwen36: return resident("language_model.model.layers." + L + ".mlp.gate.weight");
    case ModelFamily::lfm2moe: return resident("model.layers." + L + ".feed_forward.gate.weight");
    case ModelFamily::flint: return resident("model.layers." + L + ".mlp.gate.weight");
  }
  // Reached only when the family holds a value outside the cases above.
  throw ModelError::tensorNotFound("router");
}

// Builds the full tensor name from a bare projection name: "up_proj" in layer 2 becomes
// "language_model.model.layers.2.mlp.up_proj.weight" for gemma4, while qwen36 puts
// "shared_expert." before the projection.
std::string Model::sharedExpertName(const std::string& p, int64_t layer) const {
  const std::string L = std::to_string(layer);
  switch (config_->family) {
    case ModelFamily::gemma4: return "language_model.model.layers." + L + ".mlp." + p + ".weight";
    case ModelFamily::qwen36: return "language_model.model.layers." + L + ".mlp.shared_expert." + p + ".weight";
    case ModelFamily::lfm2moe: return "model.layers." + L + ".feed_forward." + p + ".weight";
    case ModelFamily::flint: return "model.layers." + L + ".mlp.shared_expert." + p + ".weight";
  }
  // For a family outside the cases the bare name goes back, and resident() throws tensorNotFound
  // unless the index has an entry of exactly that name.
  return p;
}

TensorView Model::sharedExpertGate(int64_t l) const { return resident(sharedExpertName("gate_proj", l)); }
TensorView Model::sharedExpertUp(int64_t l) const { return resident(sharedExpertName("up_proj", l)); }
TensorView Model::sharedExpertDown(int64_t l) const { return resident(sharedExpertName("down_proj", l)); }

}  // namespace skerrow
