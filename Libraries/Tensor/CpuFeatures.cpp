/*
 * Probes the processor once, picks the widest instruction set it supports and keeps that choice in
 * an atomic that kernels read on each query. The first query runs the probe, then lets the
 * environment override the result; setKernelIsa later overwrites it. The bfloat16 switch is a
 * separate atomic, combined with the current choice and the CPU flag whenever it is asked for.
 */
#include "Tensor/CpuFeatures.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tensor {
namespace {

CpuFeatures detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  f.avx512 = f.avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq");
  // AVX-VNNI (leaf 7, sub-leaf 1, EAX bit 4) is read from CPUID itself: not every compiler's
  // feature-name table knows it.
  unsigned a = 0, b = 0, c = 0, d = 0;
  // Without AVX2 the chain stops before CPUID and `a` stays 0. The bit 5 test below reuses `a`, so
  // it must come before the leaf 1 read, which overwrites it.
  f.avxVnni = f.avx2 && __get_cpuid_count(7, 1, &a, &b, &c, &d) && (a & (1u << 4)) != 0;
  f.avx512Vnni = f.avx512 && __builtin_cpu_supports("avx512vnni");
  // AVX512_BF16 is leaf 7, sub-leaf 1, EAX bit 5 (read above).
  f.avx512Bf16 = f.avx512 && (a & (1u << 5)) != 0;
  if (__get_cpuid(1, &a, &b, &c, &d)) {
    const int base = int((a >> 8) & 0xF);
    // The extended field counts only when the base is 15: base 15 with extended 10 gives 25, while
    // base 6 stays 6.
    f.family = base == 0xF ? base + int((a >> 20) & 0xFF) : base;
  }
#elif defined(__aarch64__)
  f.neon = true;
#endif
  return f;
}

Isa best(const CpuFeatures& f) {
  if (f.avx512) return Isa::avx512;
  if (f.avx2) return Isa::avx2;
  if (f.neon) return Isa::neon;
  return Isa::portable;
}

bool supported(Isa isa) {
  const CpuFeatures& f = cpuFeatures();
  switch (isa) {
  case Isa::portable: return true;
  case Isa::avx2: return f.avx2;
  case Isa::avx512: return f.avx512;
  case Isa::neon: return f.neon;
  }
  return false;
}

Isa initial() {
  Isa isa = best(cpuFeatures());
  if (const char* env = std::getenv("TENSOR_ISA")) {
    // An unknown name, or a set this CPU lacks, leaves the best choice in place.
    for (Isa c : {Isa::portable, Isa::avx2, Isa::avx512, Isa::neon})
      if (std::strcmp(env, isaName(c)) == 0 && supported(c)) isa = c;
  }
  return isa;
}

std::atomic<bool>& bf16Allowed() {
  static std::atomic<bool> allowed{[] {
    const char* env = std::getenv("TENSOR_BF16");
    // Exactly "0" forbids the kernels; unset, empty or any other text allows them.
    return !(env && std::strcmp(env, "0") == 0);
  }()};
  return allowed;
}

std::atomic<int>& current() {
  static std::atomic<int> isa{static_cast<int>(initial())};
  return isa;
}

} // namespace

const CpuFeatures& cpuFeatures() {
  static const CpuFeatures f = detect();
  return f;
}

Isa kernelIsa() { return static_cast<Isa>(current().load(std::memory_order_relaxed)); }

Isa setKernelIsa(Isa isa) {
  if (!supported(isa)) isa = best(cpuFeatures());
  current().store(static_cast<int>(isa), std::memory_order_relaxed);
  return isa;
}

bool kernelBf16() {
  return kernelIsa() == Isa::avx512 && cpuFeatures().avx512Bf16 && bf16Allowed().load(std::memory_order_relaxed);
}

bool setKernelBf16(bool allow) {
  bf16Allowed().store(allow, std::memory_order_relaxed);
  return kernelBf16();
}

const char* isaName(Isa isa) {
  switch (isa) {
  case Isa::portable: return "portable";
  case Isa::avx2: return "avx2";
  case Isa::avx512: return "avx512";
  case Isa::neon: return "neon";
  }
  return "?";
}

} // namespace tensor
