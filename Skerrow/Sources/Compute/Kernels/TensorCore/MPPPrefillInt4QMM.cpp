/*
 * Builds one Metal compute pipeline at construction and encodes a tiled matrix product with it,
 * reporting through the returned path whether a dispatch was added. A fallback answer leaves the
 * command buffer without this product, so the result must then be computed another way. The name
 * tables work in both directions, with parsing done by comparing against the printed names.
 */
#include "Compute/Kernels/TensorCore/MPPPrefillInt4QMM.h"

#include "Compute/MetalError.h"

namespace skerrow {

const char* MPPPrefillInt4QMM::rawValue(Variant v) {
  switch (v) {
  case Variant::control: return "control";
  case Variant::apple10V1: return "apple10-v1";
  case Variant::apple10BF16: return "apple10-bf16";
  }
  return "control";
}

const char* MPPPrefillInt4QMM::rawValue(Path p) {
  switch (p) {
  case Path::affineThreadgroupF16: return "affine-threadgroup-f16";
  case Path::unavailable: return "unavailable";
  case Path::fallback: return "fallback";
  }
  return "fallback";
}

std::optional<MPPPrefillInt4QMM::Variant> MPPPrefillInt4QMM::variantFromRawValue(const std::string& s) {
  // Matching goes through rawValue, so a new enumerator must be added to this list as well as to
  // the switch before it can be parsed.
  for (auto v : {Variant::control, Variant::apple10V1, Variant::apple10BF16})
    if (s == rawValue(v)) return v;
  return std::nullopt;
}

std::optional<MPPPrefillInt4QMM::Path> MPPPrefillInt4QMM::pathFromRawValue(const std::string& s) {
  for (auto p : {Path::affineThreadgroupF16, Path::unavailable, Path::fallback})
    if (s == rawValue(p)) return p;
  return std::nullopt;
}

MPPPrefillInt4QMM::MPPPrefillInt4QMM(MetalContext& c, Variant) {
  try {
    auto lib = MetalContext::privateLibrary(*c.device(), "tensorops", std::nullopt, false, c.registry());
    auto f = lib->function("mpp_prefill_affine_threadgroup_f16");
    if (!f) throw MetalError::missingFunction("mpp_prefill_affine_threadgroup_f16");
    pipeline = MetalContext::makePipeline(*f, {}, std::nullopt);
  } catch (const std::exception& e) {
    // Swallowing the exception keeps construction usable; encode tests this null pointer before
    // touching the command buffer.
    pipeline = nullptr;
    unavailableReason = e.what();
  }
}

MPPPrefillInt4QMM::PathMetadata MPPPrefillInt4QMM::encode(CommandBuffer& cb, const BufferPtr& w, int64_t wo,
                                                          const BufferPtr& s, int64_t so, const BufferPtr& b, int64_t bo,
                                                          const BufferPtr& x, int64_t xo, const BufferPtr& y, int64_t yo,
                                                          int64_t m, int64_t n, int64_t k) const {
  // These cases return before an encoder exists; k = 96, for example, leaves remainder 32 and
  // falls back.
  if (m < 1 || n < 1 || k < 1 || k % 64 || wo < 0 || so % 2 || bo % 2 || xo % 2 || yo % 2 || !pipeline)
    return {Path::fallback};
  // Must precede the uint32_t casts below, which would silently truncate larger sizes.
  computeRequire(m <= int64_t(UINT32_MAX) && n <= int64_t(UINT32_MAX) && k <= int64_t(UINT32_MAX),
                 "tiled matrix multiply: sizes exceed 32 bits");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) return {Path::fallback};
  e->setComputePipelineState(pipeline);
  e->setBuffer(w, uint64_t(wo), 0);
  e->setBuffer(s, uint64_t(so), 1);
  e->setBuffer(b, uint64_t(bo), 2);
  e->setBuffer(x, uint64_t(xo), 3);
  e->setBuffer(y, uint64_t(yo), 4);
  e->setValue(uint32_t(m), 5);
  e->setValue(uint32_t(n), 6);
  e->setValue(uint32_t(k), 7);
  // Rounds up so partial tiles get a threadgroup: n = 100 and m = 130 give a 4 × 3 grid, with
  // columns along the first axis.
  e->dispatchThreadgroups({uint32_t((n + 31) / 32), uint32_t((m + 63) / 64), 1}, {4 * pipeline->threadExecutionWidth(), 1, 1});
  e->endEncoding();
  return {Path::affineThreadgroupF16};
}

} // namespace skerrow
