#pragma once
// A tiny Gemma-shaped .tarnel model with real quantized weights that the forward runner can run:
// three layers (the last with full attention), a 48-token vocabulary and a given number of
// experts, written by the tests together with the dequantized matrices a reference pass uses.
#include "../SkerrowCompute/ComputeTestSupport.h"
#include "PackFixture.h"

#include <cstdint>
#include <string>
#include <vector>

namespace skerrow::testing {

constexpr uint64_t kStride = 16384;

struct Dense {
  std::vector<float> w;
  int64_t rows = 0, cols = 0;
  std::vector<float> apply(const std::vector<float>& x) const { return test::matVec(w, rows, cols, x); }
};

struct RefLayer {
  Dense q, k, v, o, router, sharedGate, sharedUp, sharedDown;
  std::vector<float> inNorm, qNorm, kNorm, postAttn, preFFN, preFFN2, postFFN, postFFN1, postFFN2, routerScale, perExpert;
  float layerScalar = 1;
  std::vector<Dense> expGate, expUp, expDown;
};

struct TinyModel {
  Pack pack;
  Dense embed;
  std::vector<float> finalNorm;
  std::vector<RefLayer> layers;
};

/// The tiny runner shape with `experts` experts per layer.
ArchConfig runnerArch(int64_t experts);
std::string bytesOf(const void* p, size_t n);
/// A quantized matrix as resident bytes plus its dequantized value.
Dense quantized(int64_t rows, int64_t cols, int bits, WeightTensor& t);
std::vector<float> bf16Vector(size_t n, float base, float spread, WeightTensor& t);
/// Writes the model into `dir` (with its install receipt); the weights depend only on the seed.
TinyModel writeTinyModel(const std::string& dir, int64_t experts);

}  // namespace skerrow::testing
