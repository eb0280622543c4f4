/*
 * Builds the pipelines of one routed expert layer and records its dispatches for a decode token.
 * Logits from the router go to the top-8 selection, the chosen experts' blobs are written into an
 * argument buffer, and phase 1 fills the activations that phase 2 sums into the output; one
 * combined dispatch can replace the two phases. Each encode method takes the specialised pipeline
 * when its sizes equal those given to the constructor, and the general one otherwise. The binding
 * indices must agree with those the bodies in MoEKernels.cpp read.
 */
#include "Compute/Kernels/MoE/MoE.h"

#include "Compute/MetalError.h"

namespace skerrow {

using C = MetalFunctionConstant;

MoE::MoE(MetalContext& c, bool silu, uint32_t d, uint32_t f, uint32_t e)
    : realDecodeD(d), realDecodeF(f), realDecodeNumExperts(e) {
  // Constant 43 makes the router product compare its bound sizes with 40 and 41 and fail on a
  // mismatch; constant 3 does the same for the experts' 0 and 1.
  FunctionConstants router = {C::uint32(40, e), C::uint32(41, d), C::uint32(42, 8), C::boolean(43, true)};
  FunctionConstants act;
  // The general pipelines need the activation flag too: the kernels choose between SiLU and GELU
  // by constant 4 alone, whatever the shape.
  if (silu) act.push_back(C::boolean(4, true));
  FunctionConstants expert = {C::uint32(0, d), C::uint32(1, f), C::uint32(2, 8), C::boolean(3, true)};
  if (silu) expert.push_back(C::boolean(4, true));
  routerGemvPSO = c.pipeline("router_gemv_gemma4_r4", {}, 512);
  routerGemvSpecializedPSO = c.pipeline("router_gemv_gemma4_r4", router, 512);
  routerSelectK8PSO = c.pipeline("router_topk_select_k8");
  routerSelectK8SpecializedPSO = c.pipeline("router_topk_select_k8", router);
  // 1024 bytes hold 256 float logits, the most experts encodeRouterLogitsGemma4 accepts.
  routerLogits = c.device()->makeBuffer(1024);
  phase1U16PSO = c.pipeline("moe_phase1_gate_up_act_u16load", act);
  phase1U16SpecializedPSO = c.pipeline("moe_phase1_gate_up_act_u16load", expert);
  phase1SubsetU16PSO = c.pipeline("moe_phase1_gate_up_act_subset_u16load", act);
  phase1SubsetU16SpecializedPSO = c.pipeline("moe_phase1_gate_up_act_subset_u16load", expert);
  phase2ReduceK8PSO = c.pipeline("moe_phase2_down_reduce_k8");
  phase2ReduceK8SpecializedPSO = c.pipeline("moe_phase2_down_reduce_k8", expert);
  gateUpDownK8PSO = c.pipeline("moe_gate_up_down_reduce_k8", act);
  gateUpDownK8SpecializedPSO = c.pipeline("moe_gate_up_down_reduce_k8", expert);
  if (!c.library().hasFunction("moe_phase1_gate_up_act_u16load")) throw MetalError::noDevice();
  // The encoder comes first because its encoded length sizes the reusable buffer.
  routedArgEncoder = std::make_shared<ArgumentEncoder>(topK);
  reusableRoutedArgBuffer = c.device()->makeBuffer(routedArgEncoder->encodedLength());
  if (!routerLogits || !reusableRoutedArgBuffer) throw MetalError::noDevice();
}

void MoE::encodeRouterLogitsGemma4(CommandBuffer& cb, const BufferPtr& w, int64_t wo, const BufferPtr& s, int64_t so,
                                   const BufferPtr& b, int64_t bo, const BufferPtr& hidden, const BufferPtr& scale,
                                   int64_t scaleOffset, const BufferPtr& out, uint32_t experts, uint32_t d,
                                   uint32_t weightBits) const {
  computeRequire(experts <= 256, "router: more than 256 experts");
  computeRequire(weightBits == 4 || weightBits == 8, "router: weights neither 4 nor 8 bits");
  computeRequire(d % 64 == 0, "router: d is not a multiple of 64");
  computeRequire(out && out->length() >= 4ull * experts, "router: logits buffer too short");
  const PipelinePtr& p = routerSpecialized(experts, d) ? routerGemvSpecializedPSO : routerGemvPSO;
  auto* e = cb.makeComputeCommandEncoder();
  // With no encoder the call ends with nothing recorded, as in the other encode methods.
  if (!e) return;
  e->setComputePipelineState(p);
  e->setBuffer(w, uint64_t(wo), 0);
  e->setBuffer(s, uint64_t(so), 1);
  e->setBuffer(b, uint64_t(bo), 2);
  e->setBuffer(hidden, 0, 3);
  e->setBuffer(scale, uint64_t(scaleOffset), 4);
  e->setBuffer(out, 0, 5);
  e->setValue(experts, 6);
  e->setValue(d, 7);
  e->setValue(weightBits, 8);
  // Four experts a threadgroup, rounded up: 130 experts give 33 groups. The kernel body takes its
  // row count from index 6, not from this grid.
  e->dispatchThreadgroups({(experts + 3) / 4, 1, 1}, {128, 1, 1});
  e->endEncoding();
}

// `d` only helps to choose the pipeline and is not bound. The kernel fails for fewer than eight
// experts, and takes the softmax over the eight selected logits, not over all of them.
void MoE::encodeSelectTopK8(CommandBuffer& cb, const BufferPtr& logits, const BufferPtr& scale, int64_t scaleOffset,
                            const BufferPtr& indices, const BufferPtr& weights, uint32_t experts, uint32_t d) const {
  const PipelinePtr& p = routerSpecialized(experts, d) ? routerSelectK8SpecializedPSO : routerSelectK8PSO;
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(p);
  e->setBuffer(logits, 0, 0);
  e->setBuffer(scale, uint64_t(scaleOffset), 1);
  e->setBuffer(indices, 0, 2);
  e->setBuffer(weights, 0, 3);
  e->setValue(experts, 4);
  e->dispatchThreadgroups({1, 1, 1}, {32, 1, 1});
  e->endEncoding();
}

// Allocates a new buffer on each call, so its entries outlast a later encoding into the reusable
// one. Returns null if the allocation fails.
BufferPtr MoE::makeRoutedArgumentBuffer(const std::vector<BufferPtr>& blobs, uint32_t k) const {
  computeRequire(k == topK && blobs.size() == topK, "routed argument buffer: eight blobs expected");
  BufferPtr b = Buffer::allocate(routedArgEncoder->encodedLength());
  if (!b) return nullptr;
  encodeRoutedArgumentBuffer(b, blobs);
  return b;
}

// Blob j becomes entry j, which the kernels pair with routing weight j, so the blobs must be in
// the order of the selected indices. The shared encoder keeps its target between these calls, so
// encodings into different buffers must not overlap.
void MoE::encodeRoutedArgumentBuffer(const BufferPtr& argumentBuffer, const std::vector<BufferPtr>& blobs) const {
  routedArgEncoder->setArgumentBuffer(argumentBuffer, 0);
  for (size_t j = 0; j < blobs.size() && j < topK; ++j) routedArgEncoder->setBuffer(blobs[j], 0, uint32_t(j));
}

namespace {
// The kernels reach the blobs through the argument buffer, so no binding names them: each has to
// be declared with useResource to be resident when the dispatch runs.
void bindExperts(ComputeCommandEncoder& e, const BufferPtr& arg, const std::vector<BufferPtr>& blobs,
                 const MoEExpertOffsets& offsets) {
  e.setBuffer(arg, 0, 0);
  for (const auto& b : blobs) e.useResource(b, ResourceUsage::read);
  e.setValue(offsets, 1);
}
} // namespace

void MoE::encodePhase1(CommandBuffer& cb, const BufferPtr& arg, const std::vector<BufferPtr>& blobs,
                       const MoEExpertOffsets& offsets, const BufferPtr& x, const BufferPtr& acts, uint32_t d,
                       uint32_t f) const {
  // Keeps 8 · f below 2^32, so an index j · f + r into the activations fits 32 bits; f = 2^29
  // would already reach 2^32.
  computeRequire(f < (1u << 29), "phase 1: intermediate size too large");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(expertsSpecialized(d, f) ? phase1U16SpecializedPSO : phase1U16PSO);
  bindExperts(*e, arg, blobs, offsets);
  e->setBuffer(x, 0, 2);
  // Must hold 8 · f halves, that is 16 · f bytes.
  e->setBuffer(acts, 0, 3);
  e->setValue(d, 4);
  e->setValue(f, 5);
  e->setValue(topK, 6);
  e->dispatchThreadgroups({f, 1, 1}, {256, 1, 1});
  e->endEncoding();
}

// Each listed slot writes the row of its own number, not of its place in the list: slot 5 fills
// acts from 5 · f even when listed first. Phase 2 can therefore read the same layout after either
// form of phase 1; rows of unlisted slots keep their old contents.
void MoE::encodePhase1Subset(CommandBuffer& cb, const BufferPtr& arg, const std::vector<BufferPtr>& blobs,
                             const MoEExpertOffsets& offsets, const BufferPtr& x, const BufferPtr& acts,
                             const BufferPtr& activeSlots, const std::vector<uint32_t>& slots, uint32_t d,
                             uint32_t f) const {
  if (slots.empty()) return;
  computeRequire(slots.size() <= topK && activeSlots && activeSlots->length() >= slots.size() * 4,
                 "phase 1 subset: bad active-slot list");
  // The list is copied now but read when the command buffer runs, so `activeSlots` must not be
  // rewritten before that.
  std::memcpy(activeSlots->contents(), slots.data(), slots.size() * 4);
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(expertsSpecialized(d, f) ? phase1SubsetU16SpecializedPSO : phase1SubsetU16PSO);
  e->setBuffer(arg, 0, 0);
  // Declares the listed blobs only, since the kernel looks up no other entry; bindExperts would
  // declare all eight.
  for (uint32_t s : slots)
    if (s < blobs.size()) e->useResource(blobs[s], ResourceUsage::read);
  e->setValue(offsets, 1);
  e->setBuffer(x, 0, 2);
  e->setBuffer(acts, 0, 3);
  e->setValue(d, 4);
  e->setValue(f, 5);
  e->setValue(topK, 6);
  e->setBuffer(activeSlots, 0, 7);
  e->setValue(uint32_t(slots.size()), 8);
  // The full phase's f groups scaled by the share of slots, rounded up: 3 slots with f = 100 give
  // 307 / 8 = 38. The product is taken in 64 bits so that it cannot wrap.
  e->dispatchThreadgroups({uint32_t((uint64_t(slots.size()) * f + 7) / 8), 1, 1}, {256, 1, 1});
  e->endEncoding();
}

// Needs phase 1 to have run first for every entry of non-zero routing weight; the activation rows
// of zero-weight entries are not read.
void MoE::encodeRoutedPersistentPhase2Reduce(CommandBuffer& cb, const BufferPtr& arg, const std::vector<BufferPtr>& blobs,
                                             const MoEExpertOffsets& offsets, const BufferPtr& acts,
                                             const BufferPtr& routingWeights, const BufferPtr& residual,
                                             const BufferPtr& y, uint32_t d, uint32_t f, uint32_t k) const {
  // `k` is only checked here, never bound: the kernel's count is fixed at eight.
  computeRequire(k == topK && blobs.size() == topK, "phase 2: eight experts expected");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(expertsSpecialized(d, f) ? phase2ReduceK8SpecializedPSO : phase2ReduceK8PSO);
  bindExperts(*e, arg, blobs, offsets);
  e->setBuffer(acts, 0, 2);
  e->setBuffer(routingWeights, 0, 3);
  e->setBuffer(residual, 0, 4);
  e->setBuffer(y, 0, 5);
  e->setValue(d, 6);
  e->setValue(f, 7);
  e->dispatchThreadgroups({d, 1, 1}, {256, 1, 1});
  e->endEncoding();
}

// An empty list is still encoded, unlike in encodePhase1Subset, because `y` must receive the
// residual even when no expert contributes. The kernel fails if a weighted entry is missing from
// the list: weights at entries 0, 1 and 2 with slots {0, 1} fail on entry 2.
void MoE::encodeGateUpDownReduce(CommandBuffer& cb, const BufferPtr& arg, const std::vector<BufferPtr>& blobs,
                                 const MoEExpertOffsets& offsets, const BufferPtr& x, const BufferPtr& acts,
                                 const BufferPtr& activeSlots, const std::vector<uint32_t>& slots,
                                 const BufferPtr& routingWeights, const BufferPtr& residual, const BufferPtr& y,
                                 uint32_t d, uint32_t f) const {
  computeRequire(blobs.size() == topK, "gate, up and down: eight experts expected");
  computeRequire(slots.size() <= topK && activeSlots && activeSlots->length() >= slots.size() * 4,
                 "gate, up and down: bad active-slot list");
  computeRequire(f < (1u << 29), "gate, up and down: intermediate size too large");
  // An empty vector's data() may be null, which memcpy does not allow even for zero bytes.
  if (!slots.empty()) std::memcpy(activeSlots->contents(), slots.data(), slots.size() * 4);
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return;
  e->setComputePipelineState(expertsSpecialized(d, f) ? gateUpDownK8SpecializedPSO : gateUpDownK8PSO);
  bindExperts(*e, arg, blobs, offsets);
  e->setBuffer(x, 0, 2);
  e->setBuffer(acts, 0, 3);
  // The routing weights, residual and output sit one index higher than in phase 2, because `x`
  // takes index 2.
  e->setBuffer(routingWeights, 0, 4);
  e->setBuffer(residual, 0, 5);
  e->setBuffer(y, 0, 6);
  e->setValue(d, 7);
  e->setValue(f, 8);
  e->setBuffer(activeSlots, 0, 9);
  e->setValue(uint32_t(slots.size()), 10);
  // One threadgroup per output element, as in phase 2, although the gate and up rows are computed
  // here too.
  e->dispatchThreadgroups({d, 1, 1}, {256, 1, 1});
  e->endEncoding();
}

} // namespace skerrow
