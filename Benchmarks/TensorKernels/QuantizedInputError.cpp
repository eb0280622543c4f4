// How far the products that round their input to bytes move a real model's layer outputs from
// the product of the same weights with the input as it is. The inputs of every linear layer of a
// prompt come from transformers on the weights dequantized from one of our converted folders
// (capture_linear_inputs.py); each is multiplied here by that weight, as stored, on every path
// the CPU has: the prompt's byte panels (AVX-512 VNNI, AVX-VNNI, AVX2), the bfloat16 panels, and
// the decode kernels (one row at a time, prepareInt8 and qmmTInt8), against a float64 product over the
// dequantized weight. Beside them, with the float32 folder the conversion was made from, the
// weights' own rounding: the float64 product over the original weights against the dequantized.
//
//   bench-quantized-input-error <converted folder> <inputs.safetensors> [<float32 folder>]
//
// Each row of the table is one weight; each figure the output's error relative to its size,
// ‖y − ref‖ / ‖ref‖ over the prompt ("rms") and the largest of that over single tokens ("worst").
#include "Tensor/CpuFeatures.h"
#include "Tensor/ThreadPool.h"
#include "Tensor/io/Safetensors.h"
#include "Tensor/kernels/quantized/QuantDecode.h"
#include "Tensor/kernels/quantized/QuantKernels.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

using namespace tensor;
namespace fs = std::filesystem;

namespace {

std::map<std::string, Array> arraysOf(const fs::path& folder) {
  std::map<std::string, Array> out;
  for (const auto& entry : fs::directory_iterator(folder))
    if (entry.path().extension() == ".safetensors")
      for (auto& [k, v] : loadSafetensors(entry.path().string()).arrays) out.emplace(k, v);
  return out;
}

struct RelativeError {
  double rms = 0, worst = 0;
};

template <class T>
RelativeError errorOf(const std::vector<T>& y, const std::vector<double>& ref, int64_t m, int64_t n) {
  double num = 0, den = 0;
  RelativeError e;
  for (int64_t j = 0; j < m; ++j) {
    double rn = 0, rd = 0;
    for (int64_t r = 0; r < n; ++r) {
      const double d = double(y[size_t(j * n + r)]) - ref[size_t(j * n + r)];
      rn += d * d, rd += ref[size_t(j * n + r)] * ref[size_t(j * n + r)];
    }
    num += rn, den += rd;
    e.worst = std::max(e.worst, std::sqrt(rn / std::max(rd, 1e-300)));
  }
  e.rms = std::sqrt(num / std::max(den, 1e-300));
  return e;
}

std::vector<double> product(const float* x, int64_t m, int64_t k, const std::vector<float>& w, int64_t n) {
  std::vector<double> y(size_t(m * n));
  parallelFor(n, 8, [&](int64_t b, int64_t e) {
    for (int64_t r = b; r < e; ++r)
      for (int64_t j = 0; j < m; ++j) {
        double s = 0;
        for (int64_t i = 0; i < k; ++i) s += double(x[j * k + i]) * w[size_t(r * k + i)];
        y[size_t(j * n + r)] = s;
      }
  });
  return y;
}

// Layer number, then the weight's name, so the table reads in the model's order.
bool layerOrder(const std::string& a, const std::string& b) {
  const auto num = [](const std::string& s) {
    const size_t p = s.find(".layers.");
    return p == std::string::npos ? -1 : std::stoi(s.substr(p + 8));
  };
  return num(a) != num(b) ? num(a) < num(b) : a < b;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <converted folder> <inputs.safetensors> [<float32 folder>]\n", argv[0]);
    return 2;
  }
  const fs::path folder = argv[1];
  std::ifstream configFile(folder / "config.json");
  const auto config = nlohmann::json::parse(configFile);
  const int bits = config.at("quantization").at("bits"), gs = config.at("quantization").at("group_size");
  auto weights = arraysOf(folder);
  auto inputs = loadSafetensors(argv[2]).arrays;
  std::map<std::string, Array> originals;
  if (argc == 4) originals = arraysOf(argv[3]);

  struct Path {
    const char* name;
    std::function<bool()> set;  // false: not on this CPU
    bool rowAtATime;
  };
  const CpuFeatures& f = cpuFeatures();
  const std::vector<Path> paths = {
      {"vnni512", [&] { setKernelIsa(Isa::avx512), qk::setByteDotProducts(true), qk::setPrefillBytes(true);
                        return qk::promptBytes() == qk::PromptBytes::avx512Vnni; }, false},
      {"avxvnni", [&] { setKernelIsa(Isa::avx2), qk::setByteDotProducts(true), qk::setPrefillBytes(true);
                        return qk::promptBytes() == qk::PromptBytes::avxVnni; }, false},
      {"avx2", [&] { setKernelIsa(Isa::avx2), qk::setByteDotProducts(false), qk::setPrefillBytes(true);
                     return qk::promptBytes() == qk::PromptBytes::avx2; }, false},
      {"bf16", [&] { setKernelIsa(Isa::avx512), qk::setByteDotProducts(true), qk::setPrefillBytes(false);
                     return f.avx512Bf16; }, false},
      {"dec512", [&] { setKernelIsa(Isa::avx512), qk::setByteDotProducts(true); return f.avx512Vnni; }, true},
      {"dec-avxvnni", [&] { setKernelIsa(Isa::avx2), qk::setByteDotProducts(true); return f.avxVnni; }, true},
      {"dec-avx2", [&] { setKernelIsa(Isa::avx2), qk::setByteDotProducts(false); return f.avx2; }, true},
      {"dec-port", [&] { setKernelIsa(Isa::portable); return true; }, true},
  };

  std::vector<std::string> names;
  for (const auto& [k, v] : inputs) names.push_back(k);
  std::sort(names.begin(), names.end(), layerOrder);
  std::printf("%-36s %8s", "weight", argc == 4 ? "weights" : "");
  for (const Path& p : paths) std::printf(" %17s", p.name);
  std::printf("\n%-36s %8s", "", argc == 4 ? "rms" : "");
  for (size_t i = 0; i < paths.size(); ++i) std::printf(" %8s %8s", "rms", "worst");
  std::printf("\n");
  std::map<std::string, std::vector<double>> worstOf;
  for (const std::string& key : names) {
    const std::string stem = key.substr(0, key.size() - 2);
    const Array& xa = inputs.at(key);
    const int64_t m = xa.shape()[0], k = xa.shape()[1];
    const Array &wa = weights.at(stem + ".weight"), &sa = weights.at(stem + ".scales"), &ba = weights.at(stem + ".biases");
    qk::QMatrix q;
    q.w = wa.data<uint32_t>();
    q.scaleType = sa.dtype() == bfloat16 ? qk::ScaleType::bf16 : sa.dtype() == float16 ? qk::ScaleType::f16 : qk::ScaleType::f32;
    q.scales = sa.rawData(), q.biases = ba.rawData();
    q.bits = bits, q.groupSize = gs, q.rows = wa.shape()[0], q.cols = k;
    const int64_t n = q.rows;
    std::vector<float> dq(size_t(n * k));
    qk::dequantizeRows(q, 0, n, dq.data());
    const float* x = xa.data<float>();
    const std::vector<double> ref = product(x, m, k, dq, n);
    std::printf("%-36s", stem.substr(stem.find("layers.")).c_str());
    if (argc == 4) {
      const Array w = originals.at(stem + ".weight").asType(float32);
      const std::vector<float> wf = w.toVector<float>();
      std::printf(" %8.2e", errorOf(ref, product(x, m, k, wf, n), m, n).rms);
    } else {
      std::printf(" %8s", "");
    }
    for (const Path& p : paths) {
      if (!p.set()) {
        std::printf(" %8s %8s", "-", "-");
        continue;
      }
      std::vector<float> y(size_t(m * n));
      if (p.rowAtATime)
        for (int64_t j = 0; j < m; ++j) qk::qmmT(x + j * k, k, 1, q, y.data() + j * n, n, true);
      else
        qk::qmmT(x, k, m, q, y.data(), n, true);
      const RelativeError e = errorOf(y, ref, m, n);
      std::printf(" %8.2e %8.2e", e.rms, e.worst);
      const std::string kind = stem.substr(stem.rfind('.') + 1);
      auto& w = worstOf[std::string(p.name) + " " + kind];
      w.push_back(e.rms);
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("\nmedian and largest rms error over the layers, by weight:\n");
  for (auto& [what, v] : worstOf) {
    std::sort(v.begin(), v.end());
    std::printf("  %-24s median %8.2e  max %8.2e\n", what.c_str(), v[v.size() / 2], v.back());
  }
  setKernelIsa(Isa::avx512);
  qk::setByteDotProducts(true);
  qk::setPrefillBytes(true);
  return 0;
}
