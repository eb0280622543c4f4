#pragma once
// Reproducible test data shared by the tensor suites: normal samples from a seed, arrays of
// them, and the instruction sets this machine can run the kernels on.
#include "Tensor/Array.h"
#include "Tensor/CpuFeatures.h"
#include "Tensor/kernels/quantized/QuantDecode.h"

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace tensortest {

inline std::vector<float> randn(int64_t n, uint32_t seed, float sd = 1.f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> d(0.f, sd);
  std::vector<float> v(static_cast<size_t>(n));
  for (auto& e : v) e = d(rng);
  return v;
}

inline tensor::Array randArray(const tensor::Shape& shape, uint32_t seed,
                               tensor::Dtype t = tensor::float32, float sd = 1.f) {
  return tensor::Array(randn(tensor::shapeSize(shape), seed, sd), shape, t);
}

/// Every kernel path this CPU can run, portable first.
inline std::vector<tensor::Isa> isas() {
  std::vector<tensor::Isa> v{tensor::Isa::portable};
  if (tensor::cpuFeatures().avx2) v.push_back(tensor::Isa::avx2);
  if (tensor::cpuFeatures().avx512) v.push_back(tensor::Isa::avx512);
  return v;
}

/// The paths of isas(), and the avx512 one once more without the bfloat16 dot products when the
/// CPU has them (they are part of the avx512 choice).
struct KernelPath {
  tensor::Isa isa;
  bool bf16;
  std::string name() const { return std::string(tensor::isaName(isa)) + (bf16 ? "+bf16" : ""); }
  void use() const {
    tensor::setKernelIsa(isa);
    tensor::setKernelBf16(bf16);
  }
};
inline std::vector<KernelPath> kernelPaths() {
  std::vector<KernelPath> v;
  for (tensor::Isa isa : isas()) v.push_back({isa, false});
  if (tensor::cpuFeatures().avx512Bf16) v.push_back({tensor::Isa::avx512, true});
  return v;
}
/// Restores the CPU's best path when it goes out of scope.
struct BestPathAtExit {
  ~BestPathAtExit() {
    tensor::setKernelIsa(tensor::Isa::avx512);
    tensor::setKernelBf16(true);
    tensor::qk::setPrefillBytes(true);
    tensor::qk::setByteDotProducts(true);
  }
};

} // namespace tensortest
