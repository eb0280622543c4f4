#pragma once

// Fills the chat history with one ready-made conversation for demonstrations and rendering
// checks. Nothing is read from or sent to a model.

#include "Data/ConversationStore.h"

#include <optional>
#include <string>
#include <vector>

namespace brindle {

class DemoSeed {
public:
    static pellucor::Uuid insert(ConversationStore& store, const std::string& modelID);
    static pellucor::Uuid insertMoEPrompt(ConversationStore& store);
    static pellucor::Uuid insertMoEAnswer(ConversationStore& store);
    static pellucor::Uuid insertArtifactPreview(ConversationStore& store);
    static pellucor::Uuid insertQuenbyHTMLPreview(ConversationStore& store, const std::string& modelID);
    static pellucor::Uuid insertHTMLPrompt(ConversationStore& store, const std::string& modelID);
    static pellucor::Uuid insertMarkdownRegression(ConversationStore& store);
    static pellucor::Uuid insertQ1Logic(ConversationStore& store);

    // Runs the first seed whose flag is among `arguments` (each compared exactly), in the fixed
    // order of the flags; nothing when none is present.
    static std::optional<pellucor::Uuid> seedFromLaunchArguments(ConversationStore& store,
                                                                 const std::vector<std::string>& arguments);
};

} // namespace brindle
