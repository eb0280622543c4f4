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
  bool avx512Bf16 = false; // bfloat16 pair dot products (vdpbf16ps), AVX512_BF16
  bool neon = false;
  int family = 0;  // the x86 family number as the CPU reports it (base plus extended), 0 elsewhere
};

/// What the CPU supports.
const CpuFeatures& cpuFeatures();

/// The best instruction set the kernels may use: the CPU's best, lowered by TENSOR_ISA or
/// setKernelIsa (never raised above what the CPU has).
Isa kernelIsa();

/// Lowers (or restores, with the CPU's best) the instruction set for later kernel calls; returns
/// the set actually in force. Used by tests to run every path the machine has.
Isa setKernelIsa(Isa isa);

/// Whether the bfloat16 dot-product kernels (vdpbf16ps) may run: they belong to the avx512 choice
/// and run whenever it is in force and the CPU has AVX512_BF16, unless switched off with
/// TENSOR_BF16=0 or setKernelBf16(false), which keeps the plain AVX-512 and AVX2 paths of the same
/// products reachable on such a CPU (tests run both).
bool kernelBf16();

/// Allows or forbids the bfloat16 dot-product kernels for later kernel calls; returns whether they
/// now run (never on a CPU without AVX512_BF16 or below the avx512 choice).
bool setKernelBf16(bool allow);

/// The lower-case name of an instruction set ("portable", "avx2", ...).
const char* isaName(Isa isa);

} // namespace tensor
