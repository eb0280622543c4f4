/*
 * Filters the list before the base generator sees it, so a list of system messages alone is
 * rendered as empty.
 */
#include "PellucorCommon/Chat/NoSystemMessageGenerator.h"

namespace pellucor {

std::vector<nlohmann::json> NoSystemMessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<Chat::Message> kept;
  for (const auto& message : messages)
    if (message.role != Chat::Role::system) kept.push_back(message);
  return MessageGenerator::generate(kept);
}

} // namespace pellucor
