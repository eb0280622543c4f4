// Decodes and pre-fills with the Flint and LFM2-MoE runners over random models of each shape
// whose routed experts do not fit the slot cache, and prints tokens/s, prompt tokens/s and the
// machine's memory bandwidth.
//
//   bench-skerrow-streamed-runners [tokens] [slots] [scratch-directory] [prompt-tokens]
//                                                            (default 32, 8, /tmp, 256)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "RandomStreamedPack.h"
#include "Skerrow/Runtime/Inference/FlintForwardRunner.h"
#include "Skerrow/Runtime/Inference/LFM2MoEForwardRunner.h"
#include "SkerrowFormat/TarnelPackedExpertsLayout.h"
#include "Tensor/Dtype.h"
#include "Tensor/MemoryBandwidth.h"

using namespace skerrow;
using namespace skerrow::testing;

namespace {

// Times decode and prefill on separate runners, each made by `make` from its own load of the pack.
// The prompt therefore starts at position 0 and does not inherit the experts that decoding left in
// its slots. `stride` is used only for the printed expert size.
template <typename Runner>
void measure(const char* name, const Pack& pack, uint64_t stride, int64_t slots, int tokens, int promptTokens,
             const std::function<std::unique_ptr<Runner>(Model)>& make) {
  const ArchConfig& a = pack.arch;
  auto load = [&] {
    return Model::load(pack.dir, Device::systemDefault(), a, ExpertStreamingMode::pread(slots), ExpertCachePolicy::lfu,
                       ModelIntegrityPolicy::sizeCheckTrustedReceipt);
  };
  std::mt19937 pick(11);
  // Two bytes per logit, as the logits are half floats. Both runners write into this one buffer,
  // and its contents are never read here.
  BufferPtr logits = Buffer::allocate(size_t(a.vocabSize) * 2);
  std::unique_ptr<Runner> runner = make(load());
  auto start = std::chrono::steady_clock::now();
  // Decoding starts at position 0 with no prompt, and the ids are random rather than the model's
  // own choices. The clock starts right after the runner is made, so reads that fill the slots
  // during the first steps count in the rate.
  for (int p = 0; p < tokens; ++p) runner->produce(int32_t(pick() % uint32_t(a.vocabSize)), p, *logits);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: %lld layers, %lld experts of %.0f KiB, %lld slots; decode %d tokens in %.3f s = %.1f tokens/s\n",
              name, static_cast<long long>(a.numLayers), static_cast<long long>(a.numExperts), double(stride) / 1024,
              static_cast<long long>(slots), tokens, seconds, tokens / seconds);
  // A prompt length of zero or less skips the second load and leaves only the decode figure.
  if (promptTokens <= 0) return;
  // The decode runner stays alive until the function returns, so both runners and their models are
  // in memory during the prefill.
  std::unique_ptr<Runner> prefill = make(load());
  std::vector<int32_t> prompt(static_cast<size_t>(promptTokens));
  for (auto& t : prompt) t = int32_t(pick() % uint32_t(a.vocabSize));
  start = std::chrono::steady_clock::now();
  prefill->prefillChunked(prompt, 0, PrefillOutputMode::logits, {}, *logits, {});
  seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s: prefill %d prompt tokens in %.3f s = %.1f prompt tokens/s\n", name, promptTokens, seconds,
              promptTokens / seconds);
}

} // namespace

int main(int argc, char** argv) {
  const int tokens = argc > 1 ? std::atoi(argv[1]) : 32;
  const int64_t slots = argc > 2 ? std::atoll(argv[2]) : 8;
  const std::string root = argc > 3 ? argv[3] : "/tmp";
  const int promptTokens = argc > 4 ? std::atoi(argv[4]) : 256;
  MetalContext context;
  // Room for both phases together, though each runner uses only its own part: by default 32 + 256
  // + 1 = 289 positions, of which decode fills 32 and prefill 256.
  const int64_t window = tokens + promptTokens + 1;
  uint64_t stride = 0;
  {
    const std::string dir = root + "/bench-skerrow-flint.tarnel";
    // Clears what an interrupted run may have left; a missing directory is not an error.
    // Everything under this name in the scratch directory is deleted.
    std::filesystem::remove_all(dir);
    Pack pack = writeFlint(dir, stride);
    // The lambda holds `context` and `window` by reference, which is sound because both outlive
    // the call. The model is moved, handing the runner the load made for it.
    measure<FlintForwardRunner>("flint", pack, stride, slots, tokens, promptTokens, [&](Model m) {
      return std::make_unique<FlintForwardRunner>(std::move(m), context, window, 4096);
    });
    // Both runners are destroyed when `measure` returns, so the pack is deleted only after its
    // users are gone, and before the next one takes up disk space.
    std::filesystem::remove_all(dir);
  }
  {
    const std::string dir = root + "/bench-skerrow-lfm2.tarnel";
    std::filesystem::remove_all(dir);
    Pack pack = writeLfm(dir, stride);
    measure<LFM2MoEForwardRunner>("lfm2moe", pack, stride, slots, tokens, promptTokens, [&](Model m) {
      return std::make_unique<LFM2MoEForwardRunner>(std::move(m), context, window);
    });
    std::filesystem::remove_all(dir);
  }
  std::printf("memory bandwidth: %.1f GB/s all cores, %.1f GB/s one core\n", tensor::memoryBandwidth().allCoresGBs,
              tensor::memoryBandwidth().oneCoreGBs);
  return 0;
}
