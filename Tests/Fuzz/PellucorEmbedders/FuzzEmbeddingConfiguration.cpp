// config.json text either decodes into an EmbeddingGemma 2 configuration or throws a decoding
// error; a decoded configuration writes back to an equal record, and any run of segments laid
// out under it either fits the limit, framed by the two sequence markers, or is refused with the
// embedding error.
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Models/EmbeddingGemma2/EmbeddingGemma2Configuration.h"
#include "PellucorVLM/Embeddings/EmbeddingGemma2Sequence.h"
#include "PellucorVLM/Embeddings/EmbeddingInput.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

using namespace pellucor;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first 16 bytes (when present) describe segments; the rest is the configuration text.
  const size_t head = size < 16 ? size : 16;
  std::string_view text(reinterpret_cast<const char*>(data + head), size - head);
  EmbeddingGemma2Configuration config;
  try {
    config = EmbeddingGemma2Configuration::decode(json5().parse(text));
  } catch (const Json5Error&) {
    return 0;
  } catch (const DecodingError&) {
    return 0;
  }
  if (config.attention.size() != size_t(config.hiddenLayers)) std::abort();
  const auto again = EmbeddingGemma2Configuration::decode(config.encode());
  if (again.attention != config.attention || again.vision != config.vision || again.audio != config.audio) std::abort();

  std::vector<EmbeddingGemma2Sequence::Segment> segments;
  for (size_t i = 0; i + 1 < head; i += 2) {
    const int64_t n = int64_t(data[i + 1]) * 37;
    switch (data[i] % 4) {
    case 0: segments.push_back(EmbeddingGemma2Sequence::Segment::text(std::vector<int64_t>(size_t(n), data[i]))); break;
    case 1: segments.push_back(EmbeddingGemma2Sequence::Segment::image(n)); break;
    case 2: segments.push_back(EmbeddingGemma2Sequence::Segment::video(data[i] >> 2, n)); break;
    default: segments.push_back(EmbeddingGemma2Sequence::Segment::audio(n)); break;
    }
  }
  const int64_t limit = 64 + (head > 0 ? int64_t(data[0]) * 40 : 0);
  try {
    const auto tokens = EmbeddingGemma2Sequence::tokens(segments, config, 1, 2, limit);
    if (int64_t(tokens.size()) > limit || tokens.size() < 2 || tokens.front() != 1 || tokens.back() != 2) std::abort();
  } catch (const EmbeddingGemma2EmbeddingError&) {
  }
  return 0;
}
