#pragma once
// The image side of the peer check (peer-check --vision ...): the vision towers and projectors
// of the zoo against the peer's multimodal library, and the helpers it borrows from the text side.
#include "Families.h"

#include "PellucorCommon/Generation/LanguageModel.h"
#include "Tensor/nn/Module.h"

#include <memory>
#include <string>

namespace peercheck {

GgufValue toGgufValue(const nlohmann::json& value);
/// The family's text decoder as the peer's GGUF file (float32).
void writeTextGguf(const Family& family, const tensor::nn::ArrayMap& weights, const std::string& path);
/// A model of the vision-language type table, built from its config.json.
std::shared_ptr<pellucor::LanguageModel> createVisionModel(const nlohmann::json& config);

/// peer-check --vision --list | <family> <work-dir>: argv[0] is "--vision".
int visionMain(int argc, char** argv);

} // namespace peercheck
