/*
 * Records a gated feed-forward step for one token into a Metal command buffer; the GPU work
 * happens when that buffer runs. SharedExpertRuntime fixes the weight width at construction, and
 * its encode forwards to the variant arm it holds. The int4 arm writes gate and up products to two
 * scratch ranges, multiplies them into a third, then applies down. The int8 arm fuses the first
 * three steps into one pass, so it touches just the last scratch range. In both, each pass reads
 * what an earlier one wrote, so the encoding order must stay as it is.
 */
#include "Compute/Kernels/MoE/SharedExpert.h"

#include "Compute/MetalError.h"

namespace skerrow {

namespace {
std::string shape(const SharedExpertProjection& p) {
  return "(" + std::to_string(p.rows) + "," + std::to_string(p.cols) + ")";
}
// Tests that bytes starting at offset fit in the buffer; a null buffer fails. The negative test
// must come before the cast, which would turn -1 into a huge unsigned value. Subtracting from the
// length instead of adding to the offset avoids wraparound: with length 100, offset 90 and 20
// bytes, 10 >= 20 is false.
bool holds(const BufferPtr& b, int64_t offset, uint64_t bytes) {
  return b && offset >= 0 && uint64_t(offset) <= b->length() && b->length() - uint64_t(offset) >= bytes;
}
// Maps a null buffer to length 0, so error text can be built without dereferencing it.
int64_t lengthOf(const BufferPtr& b) { return b ? int64_t(b->length()) : 0; }
void int8Range(const BufferPtr& b, int64_t offset, uint64_t bytes, const char* name) {
  if (!holds(b, offset, bytes))
    throw SharedExpertInt8Error::scratchTooSmall(std::string(name) + " offset " + std::to_string(offset) + " + needed " +
                                                 std::to_string(bytes) + " exceeds length " + std::to_string(lengthOf(b)));
}
// The fused pass receives a single row count and a single column count for both matrices, so gate
// and up must agree exactly.
void int8GateUp(const SharedExpertProjection& gate, const SharedExpertProjection& up) {
  if (gate.rows != up.rows || gate.cols != up.cols)
    throw SharedExpertInt8Error::dimensionMismatch("gate/up shapes differ: gate=" + shape(gate) + " up=" + shape(up));
}
} // namespace

SharedExpertError SharedExpertError::unsupportedWeightBits(int64_t bits) {
  return {Kind::unsupportedWeightBits, "SharedExpert unsupported weight bits: " + std::to_string(bits)};
}
SharedExpertError SharedExpertError::dimensionMismatch(const std::string& d) {
  return {Kind::dimensionMismatch, "SharedExpert dimension mismatch: " + d};
}
SharedExpertError SharedExpertError::scratchTooSmall(const std::string& d) {
  return {Kind::scratchTooSmall, "SharedExpert scratch too small: " + d};
}
SharedExpertInt8Error SharedExpertInt8Error::dimensionMismatch(const std::string& d) {
  return {Kind::dimensionMismatch, "SharedExpertInt8 dimension mismatch: " + d};
}
SharedExpertInt8Error SharedExpertInt8Error::scratchTooSmall(const std::string& d) {
  return {Kind::scratchTooSmall, "SharedExpertInt8 scratch too small: " + d};
}

// The activation is baked into the pipeline picked here, so geluMulPSO holds the SiLU variant when
// silu is true.
SharedExpertInt4::SharedExpertInt4(MetalContext& c, bool silu)
    : int4(c), geluMulPSO(c.pipeline(silu ? "silu_mul_fp16" : "gelu_mul_fp16")) {}

// All checks run before the first pass is encoded, so a rejected call leaves the command buffer
// untouched.
void SharedExpertInt4::encode(CommandBuffer& cb, const BufferPtr& x, int64_t xOffset, const SharedExpertProjection& gate,
                              const SharedExpertProjection& up, const SharedExpertProjection& down, const BufferPtr& y,
                              int64_t yOffset, const BufferPtr& sg, int64_t sgo, const BufferPtr& su, int64_t suo,
                              const BufferPtr& sa, int64_t sao) const {
  uint32_t inter = gate.rows, dim = gate.cols;
  // Gate defines the sizes and down must have the transposed shape: gate and up of (128,64) need
  // down of (64,128).
  if (up.rows != inter || up.cols != dim || down.rows != dim || down.cols != inter)
    throw SharedExpertError::dimensionMismatch("gate=" + shape(gate) + " up=" + shape(up) + " down=" + shape(down));
  // Values are 16-bit floats, hence two bytes each; 2ull makes the product 64-bit. An intermediate
  // size of 2112 needs 4224 bytes in each scratch range.
  uint64_t need = 2ull * inter;
  if (!holds(sg, sgo, need) || !holds(su, suo, need) || !holds(sa, sao, need))
    throw SharedExpertError::scratchTooSmall("need " + std::to_string(need) + " bytes per intermediate buffer");
  if (!holds(x, xOffset, 2ull * dim)) throw SharedExpertError::scratchTooSmall("input range exceeds x buffer");
  if (!holds(y, yOffset, 2ull * dim)) throw SharedExpertError::scratchTooSmall("output range exceeds y buffer");
  // Each size serves as a column count in some product, dim for gate and up, inter for down, so
  // both must meet the multiple-of-64 rule.
  computeRequire(dim % 64 == 0 && inter % 64 == 0, "shared expert: sizes not multiples of 64");
  computeRequire(gate.weightsOffset % 2 == 0 && up.weightsOffset % 2 == 0 && down.weightsOffset % 2 == 0,
                 "shared expert: odd weight offset");
  encodeGemv(cb, int4.pipelineFor(inter, dim), gate.weights, gate.weightsOffset, gate.scales, gate.scalesOffset,
             gate.biases, gate.biasesOffset, x, xOffset, sg, sgo, inter, dim, gate.rowBlocks);
  encodeGemv(cb, int4.pipelineFor(inter, dim), up.weights, up.weightsOffset, up.scales, up.scalesOffset, up.biases,
             up.biasesOffset, x, xOffset, su, suo, inter, dim, up.rowBlocks);
  if (auto* e = cb.makeComputeCommandEncoder()) {
    e->setComputePipelineState(geluMulPSO);
    e->setBuffer(sg, uint64_t(sgo), 0);
    e->setBuffer(su, uint64_t(suo), 1);
    e->setBuffer(sa, uint64_t(sao), 2);
    e->setValue(inter, 3);
    // One thread per intermediate value; dispatchThreads takes the exact count, so inter needs no
    // rounding to the group size.
    e->dispatchThreads({inter, 1, 1}, {threadsPerGroup256(*geluMulPSO), 1, 1});
    e->endEncoding();
  }
  // Rows and columns swap here: the product consumes the inter activated values in sa and yields
  // dim values in y.
  encodeGemv(cb, int4.pipelineFor(dim, inter), down.weights, down.weightsOffset, down.scales, down.scalesOffset,
             down.biases, down.biasesOffset, sa, sao, y, yOffset, dim, inter, down.rowBlocks);
}

// Builds two pipelines from the same kernel function: a general one that must succeed, and one
// specialized for a single size that may be missing.
SharedExpertInt8::SharedExpertInt8(MetalContext& c, bool silu) : int8(c) {
  using C = MetalFunctionConstant;
  FunctionConstants act;
  if (silu) act.push_back(C::boolean(74, true));
  fusedGateUpActPSO = c.pipeline("shared_int8_gate_up_act_simd", act);
  // Starting from act keeps the activation identical in both pipelines, so choosing between them
  // does not change which function is applied.
  FunctionConstants spec = act;
  for (auto k : {C::uint32(70, 2112), C::uint32(71, 2816), C::boolean(72, true), C::uint32(73, 8)}) spec.push_back(k);
  // Failure here is tolerated because encodePhase1 falls back to the general pipeline when this
  // one is null.
  try {
    specializedFusedGateUpActPSO = c.pipeline("shared_int8_gate_up_act_simd", spec);
  } catch (const std::exception&) {
    specializedFusedGateUpActPSO = nullptr;
  }
}

// Computes the activated gate times up in one pass and leaves inter values in sa for encodeDown.
void SharedExpertInt8::encodePhase1(CommandBuffer& cb, const BufferPtr& x, int64_t xOffset,
                                    const SharedExpertProjection& gate, const SharedExpertProjection& up,
                                    const BufferPtr& sa, int64_t sao) const {
  int8GateUp(gate, up);
  uint32_t inter = gate.rows, dim = gate.cols;
  int8Range(sa, sao, 2ull * inter, "scratchAct");
  int8Range(x, xOffset, 2ull * dim, "x");
  auto* e = cb.makeComputeCommandEncoder();
  if (!e) throw SharedExpertInt8Error::dimensionMismatch("encoder alloc failed");
  // The specialized pipeline has these two sizes compiled in, so it may be used just for an exact
  // match. Change them together with the constants in the constructor.
  const PipelinePtr& p =
      inter == 2112 && dim == 2816 && specializedFusedGateUpActPSO ? specializedFusedGateUpActPSO : fusedGateUpActPSO;
  e->setComputePipelineState(p);
  const SharedExpertProjection* m[2] = {&gate, &up};
  // Gate fills slots 0 to 2 and up slots 3 to 5, each as weights, scales, biases.
  for (int i = 0; i < 2; ++i) {
    e->setBuffer(m[i]->weights, uint64_t(m[i]->weightsOffset), 3 * i);
    e->setBuffer(m[i]->scales, uint64_t(m[i]->scalesOffset), 3 * i + 1);
    e->setBuffer(m[i]->biases, uint64_t(m[i]->biasesOffset), 3 * i + 2);
  }
  e->setBuffer(x, uint64_t(xOffset), 6);
  e->setBuffer(sa, uint64_t(sao), 7);
  e->setValue(inter, 8);
  e->setValue(dim, 9);
  // One threadgroup per eight intermediate rows, rounded up so a partial block is still covered:
  // 2112 gives 264 groups.
  e->dispatchThreadgroups({(inter + 7) / 8, 1, 1}, {256, 1, 1});
  e->endEncoding();
}

// Reads down.cols values from sa, so encodePhase1 must have been encoded earlier with the same
// intermediate size. The check below can confirm the range, not its contents.
void SharedExpertInt8::encodeDown(CommandBuffer& cb, const SharedExpertProjection& down, const BufferPtr& y,
                                  int64_t yOffset, const BufferPtr& sa, int64_t sao) const {
  int8Range(sa, sao, 2ull * down.cols, "scratchAct");
  int8Range(y, yOffset, 2ull * down.rows, "y");
  computeRequire(down.cols % 64 == 0, "shared expert: intermediate size not a multiple of 64");
  encodeGemv(cb, int8.pipelineFor(down.rows, down.cols), down.weights, down.weightsOffset, down.scales,
             down.scalesOffset, down.biases, down.biasesOffset, sa, sao, y, yOffset, down.rows, down.cols);
}

namespace {
// The indices follow the order of alternatives in Implementation, int4 at 0 and int8 at 1;
// reordering that variant means changing them here. Widths other than 4 and 8 throw.
SharedExpertRuntime::Implementation makeImplementation(MetalContext& c, int64_t bits, bool silu) {
  if (bits == 8) return SharedExpertRuntime::Implementation(std::in_place_index<1>, c, silu);
  if (bits == 4) return SharedExpertRuntime::Implementation(std::in_place_index<0>, c, silu);
  throw SharedExpertError::unsupportedWeightBits(bits);
}
} // namespace

SharedExpertRuntime::SharedExpertRuntime(MetalContext& c, int64_t bits, bool silu)
    : implementation(makeImplementation(c, bits, silu)), weightBits(bits) {}

void SharedExpertRuntime::encode(CommandBuffer& cb, const BufferPtr& x, int64_t xOffset, const SharedExpertProjection& gate,
                                 const SharedExpertProjection& up, const SharedExpertProjection& down, const BufferPtr& y,
                                 int64_t yOffset, const BufferPtr& sg, int64_t sgo, const BufferPtr& su, int64_t suo,
                                 const BufferPtr& sa, int64_t sao) const {
  // The arm held by the variant decides the path, not the weightBits field.
  if (const auto* i4 = std::get_if<SharedExpertInt4>(&implementation)) {
    i4->encode(cb, x, xOffset, gate, up, down, y, yOffset, sg, sgo, su, suo, sa, sao);
    return;
  }
  const auto& i8 = std::get<SharedExpertInt8>(implementation);
  // From here on sg and su are not read, so int8 callers may pass null for them.
  int8GateUp(gate, up);
  uint32_t inter = gate.rows, dim = gate.cols;
  // encodePhase1 never sees down, so this is where the two passes are checked against each other.
  if (down.rows != dim || down.cols != inter)
    throw SharedExpertInt8Error::dimensionMismatch("down expected (" + std::to_string(dim) + "," + std::to_string(inter) +
                                                   "), got " + shape(down));
  // The passes repeat these range checks, but doing them up front means a short y is caught before
  // phase one has been encoded.
  int8Range(sa, sao, 2ull * inter, "scratchAct");
  int8Range(x, xOffset, 2ull * dim, "x");
  int8Range(y, yOffset, 2ull * dim, "y");
  i8.encodePhase1(cb, x, xOffset, gate, up, sa, sao);
  i8.encodeDown(cb, down, y, yOffset, sa, sao);
}

} // namespace skerrow
