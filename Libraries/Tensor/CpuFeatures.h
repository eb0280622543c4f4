#pragma once
// Instruction sets this CPU offers, detected once. Kernels pick their variant through
// `kernelIsa()`, which TENSOR_ISA ("portable", "avx2", "avx512", "neon") can lower for testing.
namespace tensor {

enum class Isa { portable, avx2, avx512, neon };

struct CpuFeatures {
  bool avx2 = false;     // with FMA and F16C
  bool avx512 = false;   // F, BW, VL, DQ
  bool avxVnni = false;  // byte dot products on 256-bit registers (AVX-VNNI)
  bool avx512Vnni = false;
  bool neon = false;
};

/// What the CPU supports.
const CpuFeatures& cpuFeatures();

/// The best instruction set the kernels may use: the CPU's best, lowered by TENSOR_ISA or
/// setKernelIsa (never raised above what the CPU has).
Isa kernelIsa();

/// Lowers (or restores, with the CPU's best) the instruction set for later kernel calls; returns
/// the set actually in force. Used by tests to run every path the machine has.
Isa setKernelIsa(Isa isa);

/// The lower-case name of an instruction set ("portable", "avx2", ...).
const char* isaName(Isa isa);

} // namespace tensor
