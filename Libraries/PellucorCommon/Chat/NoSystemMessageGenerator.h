#pragma once
// The message generator of models whose chat templates take no system message: system
// messages are left out, the others render as with the default generator, in order.
#include "PellucorCommon/UserInput/UserInputProcessor.h"

namespace pellucor {

class NoSystemMessageGenerator final : public MessageGenerator {
public:
  using MessageGenerator::generate;
  std::vector<nlohmann::json> generate(const std::vector<Chat::Message>& messages) const override;
};

} // namespace pellucor
