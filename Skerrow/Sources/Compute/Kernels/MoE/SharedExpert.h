/*
 * Declares the weight description, the error types and the encoders for the expert's gate, up and
 * down products. Callers normally build one SharedExpertRuntime, fill three SharedExpertProjection
 * values and call encode once per token with scratch they own. The two width-specific classes can
 * also be driven directly, and SharedExpertInt8 then needs its two phases called in order.
 */
#pragma once
// The shared expert of a mixture-of-experts layer for one token: int4 (matrix-vector products
// with an element-wise activation) or int8 (fused gate-up-activation, then the down product).
#include "Compute/Kernels/Primitives/Primitives.h"
#include "Compute/MetalContext.h"

#include <stdexcept>
#include <string>
#include <variant>

namespace skerrow {

// One quantized matrix with rows outputs and cols inputs. Offsets are in bytes, so several
// matrices can share a buffer. A default-constructed value has null buffers and zero sizes.
struct SharedExpertProjection {
  BufferPtr weights, scales, biases;
  int64_t weightsOffset = 0, scalesOffset = 0, biasesOffset = 0;
  uint32_t rows = 0, cols = 0;
  BufferPtr rowBlocks;  // the weight's copy in row blocks (kern::rowBlockCopy), or null
};

// Instances come from the named factories, since the constructor is private; kind() lets a caller
// branch without parsing the text.
class SharedExpertError : public std::runtime_error {
public:
  enum class Kind { unsupportedWeightBits, dimensionMismatch, scratchTooSmall };
  static SharedExpertError unsupportedWeightBits(int64_t bits);
  static SharedExpertError dimensionMismatch(const std::string& detail);
  static SharedExpertError scratchTooSmall(const std::string& detail);
  Kind kind() const { return kind_; }

private:
  SharedExpertError(Kind k, const std::string& text) : std::runtime_error(text), kind_(k) {}
  Kind kind_;
};

// Unrelated to SharedExpertError except through std::runtime_error, so a handler for one does not
// catch the other. An unsupported width is reported by SharedExpertError, before either arm
// exists.
class SharedExpertInt8Error : public std::runtime_error {
public:
  enum class Kind { dimensionMismatch, scratchTooSmall };
  static SharedExpertInt8Error dimensionMismatch(const std::string& detail);
  static SharedExpertInt8Error scratchTooSmall(const std::string& detail);
  Kind kind() const { return kind_; }

private:
  SharedExpertInt8Error(Kind k, const std::string& text) : std::runtime_error(text), kind_(k) {}
  Kind kind_;
};

// Runs gate, up, activation and down as separate passes, which is why it needs three scratch
// ranges.
class SharedExpertInt4 {
public:
  SharedExpertInt4(MetalContext& context, bool siluActivation);
  DequantInt4GEMV int4;
  PipelinePtr geluMulPSO;

  // Each scratch range must hold 2 * gate.rows bytes, and the three must not overlap, because gate
  // and up results are both live until the activation pass.
  void encode(CommandBuffer& commandBuffer, const BufferPtr& x, int64_t xOffset, const SharedExpertProjection& gate,
              const SharedExpertProjection& up, const SharedExpertProjection& down, const BufferPtr& y, int64_t yOffset,
              const BufferPtr& scratchGate, int64_t scratchGateOffset, const BufferPtr& scratchUp,
              int64_t scratchUpOffset, const BufferPtr& scratchAct, int64_t scratchActOffset) const;
};

// Needs just the activation scratch, as the gate and up products are not stored separately.
class SharedExpertInt8 {
public:
  SharedExpertInt8(MetalContext& context, bool siluActivation);
  DequantInt8GEMV int8;
  PipelinePtr fusedGateUpActPSO, specializedFusedGateUpActPSO;  // the latter may be null

  // Writes 2 * gate.rows bytes to scratchAct, which must stay unchanged until the down pass has
  // read it.
  void encodePhase1(CommandBuffer& commandBuffer, const BufferPtr& x, int64_t xOffset, const SharedExpertProjection& gate,
                    const SharedExpertProjection& up, const BufferPtr& scratchAct, int64_t scratchActOffset) const;
  void encodeDown(CommandBuffer& commandBuffer, const SharedExpertProjection& down, const BufferPtr& y, int64_t yOffset,
                  const BufferPtr& scratchAct, int64_t scratchActOffset) const;
};

// Chooses the encoder once from the weight width and gives both the same call signature.
class SharedExpertRuntime {
public:
  using Implementation = std::variant<SharedExpertInt4, SharedExpertInt8>;
  SharedExpertRuntime(MetalContext& context, int64_t weightBits, bool siluActivation);

  Implementation implementation;
  // Records the width used at construction; assigning to it later does not switch the
  // implementation.
  int64_t weightBits;

  /// y (D values) = down · (act(gate · x) ⊙ (up · x)) for one token.
  void encode(CommandBuffer& commandBuffer, const BufferPtr& x, int64_t xOffset, const SharedExpertProjection& gate,
              const SharedExpertProjection& up, const SharedExpertProjection& down, const BufferPtr& y, int64_t yOffset,
              const BufferPtr& scratchGate, int64_t scratchGateOffset, const BufferPtr& scratchUp,
              int64_t scratchUpOffset, const BufferPtr& scratchAct, int64_t scratchActOffset) const;
};

} // namespace skerrow
