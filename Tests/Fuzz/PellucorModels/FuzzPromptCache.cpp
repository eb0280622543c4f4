// Prompt-cache files from outside (the user's, or one a crash cut short): the file is loaded, and
// every cache it gives must answer its offset, state and mask questions and take one more token
// (or refuse it with an error) without crashing, as a resumed conversation does.
//
// With BRINDLE_FUZZ_WRITE_SEED=<folder> set, the target first writes files of every cache class
// there (the seeds of its corpus) and exits.
#include "PellucorCommon/KVCache/ArraysCache.h"
#include "PellucorCommon/KVCache/CacheList.h"
#include "PellucorCommon/KVCache/ChunkedKVCache.h"
#include "PellucorCommon/KVCache/KVCacheSimple.h"
#include "PellucorCommon/KVCache/PromptCacheFile.h"
#include "PellucorCommon/KVCache/QuantizedKVCache.h"
#include "PellucorCommon/KVCache/RotatingKVCache.h"
#include "Tensor/Eval.h"
#include "Tensor/Ops.h"
#include "../FuzzSupport.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace pellucor;
namespace fs = std::filesystem;

namespace {

KVCachePtr filled(KVCachePtr c, int64_t tokens) {
  for (int64_t t = 0; t < tokens; ++t) c->update(tensor::ones({1, 2, 1, 8}), tensor::ones({1, 2, 1, 8}));
  return c;
}

void writeSeeds(const fs::path& dir) {
  fs::create_directories(dir);
  auto quantized = std::make_shared<QuantizedKVCache>(64, 8);
  quantized->updateQuantized(tensor::ones({1, 2, 3, 64}), tensor::ones({1, 2, 3, 64}));
  auto chunked = std::make_shared<ChunkedKVCache>(4);
  chunked->update(tensor::ones({1, 2, 5, 8}), tensor::ones({1, 2, 5, 8}));
  auto mamba = std::make_shared<MambaCache>();
  mamba->setSlot(1, tensor::ones({1, 4}));
  auto nested = std::make_shared<CacheList>(std::vector<KVCachePtr>{
      filled(std::make_shared<KVCacheSimple>(), 2), filled(std::make_shared<RotatingKVCache>(4, 1), 5)});
  savePromptCache((dir / "simple.safetensors").string(), {filled(std::make_shared<KVCacheSimple>(), 3)},
                  {{"model", "tiny"}});
  savePromptCache((dir / "rotating.safetensors").string(), {filled(std::make_shared<RotatingKVCache>(4, 1, 256, 2), 6)});
  savePromptCache((dir / "quantized.safetensors").string(), {quantized});
  savePromptCache((dir / "mixed.safetensors").string(), {chunked, mamba, nested, std::make_shared<KVCacheSimple>()});
}

const std::string& scratch() {
  static const std::string file = (brindle::fuzz::scratchFolder("prompt-cache") / "cache.safetensors").string();
  return file;
}

void exercise(const KVCachePtr& cache) {
  (void)cache->offset();
  (void)cache->maxSize();
  (void)cache->metaState();
  (void)cache->isTrimmable();
  auto state = cache->state();
  (void)cache->makeMask(1, std::nullopt, false);
  if (std::dynamic_pointer_cast<CacheList>(cache)) return; // its members are caches of their own
  // A quantized cache takes quantized updates only (its plain update is a programming error).
  if (std::dynamic_pointer_cast<QuantizedKVCache>(cache)) return;
  if (state.empty() || state[0].ndim() != 4) return;
  const auto& shape = state[0].shape();
  if (shape[0] > 4 || shape[1] > 8 || shape[3] > 128) return;
  auto keys = tensor::ones({shape[0], shape[1], 1, shape[3]});
  try {
    auto kv = cache->update(keys, keys);
    tensor::eval({kv.first, kv.second});
    (void)cache->trim(1);
  } catch (const std::exception&) {
  }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  brindle::fuzz::writeSeedsIfAsked(writeSeeds);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  {
    std::ofstream out(scratch(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  PromptCacheSnapshot snapshot;
  try {
    snapshot = loadPromptCacheSnapshot(scratch());
  } catch (const std::exception&) {
    return 0;
  }
  for (const auto& cache : snapshot.cache) {
    if (!cache) std::abort();
    try {
      exercise(cache);
    } catch (const std::exception&) {
    }
  }
  return 0;
}
