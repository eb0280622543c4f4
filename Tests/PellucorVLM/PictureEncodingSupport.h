#pragma once
// The picture-encoding check runs over every vision family: each family's test file makes its
// case (a tiny random model and a prompt holding one small picture) from its own fixtures.
#include "PellucorCommon/Generation/LanguageModel.h"

#include <memory>

namespace pellucor::testing {

struct PictureCase {
  std::shared_ptr<LanguageModel> model;
  LMInput input;
};

PictureCase fastVLMPictureCase();
PictureCase gemma3PictureCase();
PictureCase gemma4PictureCase();
PictureCase gemma4UnifiedPictureCase();
PictureCase glmOcrPictureCase();
PictureCase idefics3PictureCase();
PictureCase lfm2VLPictureCase();
PictureCase mistral3PictureCase();
PictureCase musePictureCase();
PictureCase paliGemmaPictureCase();
PictureCase pixtralPictureCase();
PictureCase qwen2VLPictureCase();
PictureCase qwen25VLPictureCase();
PictureCase qwen3VLPictureCase();
PictureCase qwen3VLMoEPictureCase();
PictureCase qwen35PictureCase();

} // namespace pellucor::testing
