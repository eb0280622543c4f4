#include "PictureEncodingSupport.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace pellucor {
namespace {

using namespace pellucor::testing;

// Every vision family with a prompt prefill encodes a prompt's picture (Gemma 4 Unified its sound
// too) in the foreground, before the prompt's chunks.
TEST(PictureEncoding, EveryFamilyTellsItBeforeThePromptAndStopsOnRequest) {
  const std::vector<std::pair<const char*, PictureCase (*)()>> families{
      {"FastVLM", fastVLMPictureCase},       {"Gemma3", gemma3PictureCase},
      {"Gemma4", gemma4PictureCase},         {"Gemma4Unified", gemma4UnifiedPictureCase},
      {"GlmOcr", glmOcrPictureCase},         {"Idefics3", idefics3PictureCase},
      {"LFM2VL", lfm2VLPictureCase},         {"Mistral3", mistral3PictureCase},
      {"MuseVovodad", musePictureCase},      {"PaliGemma", paliGemmaPictureCase},
      {"Pixtral", pixtralPictureCase},       {"Qwen2VL", qwen2VLPictureCase},
      {"Qwen25VL", qwen25VLPictureCase},     {"Qwen3VL", qwen3VLPictureCase},
      {"Qwen3VLMoE", qwen3VLMoEPictureCase}, {"Qwen35", qwen35PictureCase},
      {"Gemma4Unified audio", gemma4UnifiedAudioCase},
  };
  for (const auto& [family, make] : families) {
    SCOPED_TRACE(family);
    expectPictureEncodedFirst(make());
  }
}

} // namespace
} // namespace pellucor
