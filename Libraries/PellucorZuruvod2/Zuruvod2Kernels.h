#pragma once
// Zuruvod2's named kernels: the prompt-processing set and the one-token-per-row set, each kernel
// a CPU body registered under its name with the array library's custom-kernel mechanism and
// called with the same contract everywhere (inputs, template values, grid and thread-group size,
// outputs). Inputs a call does not need are bound to a one-element placeholder that a Boolean
// template value switches off. The bodies accumulate in float32 and round through the activation
// type `T` wherever the array-operation path they replace stores an intermediate.
//
// Handles without a registered body (the fused expert gate-up, down and epilogue kernels, the
// decoding depth mix and message kernels, the prompt message kernels) throw when called; no
// caller takes them yet.
#include "Tensor/CustomKernel.h"

namespace pellucor {

/// Kernels of prompt processing.
class Zuruvod2Kernels {
public:
  static const Zuruvod2Kernels& shared();
  tensor::fast::CustomKernel depthAttention, relativeAttention, expertRouting, rowConvolution, messagePair,
      messageBlendNorm, prefillPrologue;

private:
  Zuruvod2Kernels();
};

/// Kernels of decoding (one token per row).
class Zuruvod2DecodeKernels {
public:
  static const Zuruvod2DecodeKernels& shared();
  tensor::fast::CustomKernel single, split, reduce, attentionPrologue, expertEpilogue, expertGateUp, expertDown,
      depthMix, messageDown, messageBlend, messageNorm;

private:
  Zuruvod2DecodeKernels();
};

/// Whether the kernel paths are taken where their conditions hold (default true). Off, every step
/// runs the array operations the kernels reproduce (for comparisons and benchmarks).
bool zuruvod2KernelsEnabled();
void setZuruvod2KernelsEnabled(bool enabled);

} // namespace pellucor
