/*
 * Builds the pipelines of the gated delta-net kernels after checking the layer's dimensions, and
 * sizes the buffers that carry a layer's state between steps. The object keeps a copy of the
 * configuration, from which the binding helper and the size methods work.
 */
#include "Compute/Kernels/GDN/GDN.h"

#include "Compute/MetalError.h"

namespace skerrow {

GDN::GDN(MetalContext& c, const GDNConfig& cfg, std::optional<int64_t> hidden) : config(cfg) {
  // The dimension checks come before the first pipeline request, so a bad configuration is refused
  // early. Accepted key head sizes are 32, 64 and so on up to 256.
  computeRequire(cfg.keyHeadDim > 0 && cfg.keyHeadDim < 288 && cfg.keyHeadDim % 32 == 0,
                 "gated delta-net: key head dimension must be a multiple of 32 below 288");
  computeRequire(cfg.valueHeadDim > 0 && cfg.valueHeadDim % 4 == 0, "gated delta-net: value head dimension not a multiple of 4");
  computeRequire(cfg.numKHeads > 0 && cfg.numVHeads % cfg.numKHeads == 0 && cfg.numVHeads > 0,
                 "gated delta-net: value heads not a multiple of key heads");
  computeRequire(cfg.convKernelSize >= 1, "gated delta-net: empty convolution");
  convDecodePSO = c.pipeline("gdn_conv_mix_decode");
  convPrefillPSO = c.pipeline("gdn_conv_mix_prefill");
  convTailUpdatePSO = c.pipeline("gdn_conv_tail_update");
  qkNormPSO = c.pipeline("gdn_qk_norm");
  deltaDecodePSO = c.pipeline("gdn_delta_step_decode");
  deltaPrefillPSO = c.pipeline("gdn_delta_step_prefill");
  gatedNormPSO = c.pipeline("gdn_gated_norm");
  inProjPSO = c.pipeline("gdn_in_proj_gemv_simd", {}, 512);
  // Without a hidden size inProjSpecializedPSO stays empty, and only the generic projection is
  // available.
  if (hidden) {
    auto fits = [](int64_t v) { return v >= 0 && v <= int64_t(UINT32_MAX); };
    computeRequire(fits(cfg.convDim()) && fits(cfg.valueDim()) && fits(cfg.numVHeads) && fits(*hidden),
                   "gated delta-net: specialisation values exceed 32 bits");
    using C = MetalFunctionConstant;
    // Constants 90 to 93 must keep this order: inProj compares them by index with the shape bound
    // at dispatch.
    inProjSpecializedPSO = c.pipeline("gdn_in_proj_gemv_simd",
                                      {C::uint32(90, uint32_t(cfg.convDim())), C::uint32(91, uint32_t(cfg.valueDim())),
                                       C::uint32(92, uint32_t(cfg.numVHeads)), C::uint32(93, uint32_t(*hidden)),
                                       C::boolean(94, true)},
                                      512);
  }
}

// The order is the one deltaSteps reads: with i = 7 the values land in its slots 7 to 10.
void GDN::setHeadDims(ComputeCommandEncoder& e, int i) const {
  e.setValue(uint32_t(config.numKHeads), i);
  e.setValue(uint32_t(config.numVHeads), i + 1);
  e.setValue(uint32_t(config.keyHeadDim), i + 2);
  e.setValue(uint32_t(config.valueHeadDim), i + 3);
}

// K − 1 rows of two-byte halves: K = 4 and a convDim of 1000 give 6000 bytes, and K = 1 needs no
// tail.
size_t GDN::convTailBytes() const { return size_t(std::max<int64_t>(config.convKernelSize - 1, 0) * config.convDim() * 2); }
// One Dk × Dv float matrix per value head: 4 heads of 32 × 8 take 4096 bytes.
size_t GDN::stateBytes() const { return size_t(config.numVHeads * config.keyHeadDim * config.valueHeadDim * 4); }

} // namespace skerrow
