// A "config.json" or a stored model list from outside never crashes the checks that read it, and
// the refinement of an entry is stable.
#include "Models/CatalogModelJSON.h"
#include "Models/ModelCatalog.h"
#include "Models/ModelSupport.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

// The registries stay out of this build (it compiles in seconds); a few types stand in for them.
std::vector<std::string> brindle::ModelSupport::registeredModelTypes() {
  return {"llama", "qwen3", "gemma4", "qwen2_vl", "zuruvod2"};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  (void)brindle::ModelSupport::unsupportedReason(text);
  (void)brindle::ModelSupport::visionCapable(text);
  auto entry = brindle::ModelCatalog::importedModel("fuzz/model", false, text);
  if (brindle::ModelCatalog::applyingKnownCapabilities(entry, text) != entry) std::abort();
  if (entry.ctxTokens < 8192 || entry.ctxTokens > 1048576) std::abort();
  try {
    auto list = brindle::CatalogModelJSON::decodeList(text);
    if (brindle::CatalogModelJSON::decodeList(brindle::CatalogModelJSON::encodeList(list)).size() != list.size())
      std::abort();
  } catch (const brindle::CatalogDecodingError&) {
  }
  return 0;
}
