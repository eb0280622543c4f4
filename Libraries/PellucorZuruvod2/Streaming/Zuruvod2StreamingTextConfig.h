#pragma once
// The fields of Zuruvod2's text configuration that expert streaming reads. The model's full
// text configuration converts to this record (`Zuruvod2StreamingTextConfig::from`).

#include <cstdint>
#include <optional>

namespace pellucor {

struct Zuruvod2StreamingLoop {
  int64_t coreStart = 0;
  int64_t coreEnd = 0;
  int64_t passes = 1;
};

struct Zuruvod2StreamingTextConfig {
  int64_t hiddenSize = 0;
  int64_t hiddenLayers = 0;
  int64_t experts = 0;
  int64_t expertsPerToken = 0;
  int64_t intermediateSize = 0;
  float gateSoftcap = 0;
  float upSoftcap = 0;
  std::optional<Zuruvod2StreamingLoop> loop;

  /// From any text configuration record with these members (the model's own, for one).
  template <typename Text> static Zuruvod2StreamingTextConfig from(const Text& t) {
    Zuruvod2StreamingTextConfig c;
    c.hiddenSize = t.hiddenSize;
    c.hiddenLayers = t.hiddenLayers;
    c.experts = t.experts;
    c.expertsPerToken = t.expertsPerToken;
    c.intermediateSize = t.intermediateSize;
    c.gateSoftcap = static_cast<float>(t.gateSoftcap);
    c.upSoftcap = static_cast<float>(t.upSoftcap);
    if (t.loop) c.loop = Zuruvod2StreamingLoop{t.loop->coreStart, t.loop->coreEnd, t.loop->passes};
    return c;
  }
};

} // namespace pellucor
