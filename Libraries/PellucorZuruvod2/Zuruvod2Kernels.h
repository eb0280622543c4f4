#pragma once
// Zuruvod2's named kernels: the prompt-processing set and the one-token-per-row set, each kernel
// a CPU body registered under its name with the array library's custom-kernel mechanism and
// called with the same contract everywhere (inputs, template values, grid and thread-group size,
// outputs). Inputs a call does not need are bound to a one-element placeholder that a Boolean
// template value switches off. The bodies accumulate in float32 and round through the activation
// type `T` wherever the array-operation path they replace stores an intermediate.
//
// Every handle has a body. The fused expert gate-up and down kernels run their quantized dot
// products through the array library's quantized product kernels (one run per routed pair), so
// they read the packed codes in place and give the gathered products' values.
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
