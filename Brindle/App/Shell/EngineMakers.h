#pragma once

#include "App/ChatModelStore.h"
#include "Engine/EngineRuntime.h"
#include "Engine/UserDefaults.h"

#include <memory>

namespace hub {
class HubClient;
}

namespace brindle {

// Lets the SSD-streamed engine fetch its hub tokenizer through `client` (into the model store's
// hub cache) when a model folder has no tokenizer files of its own.
void installStreamedTokenizerFallback(std::shared_ptr<hub::HubClient> client);

// How this build makes local engines from a model the store resolved: the in-memory engine runs
// its checkpoint folder (a hub snapshot, a plain folder or a folder the user opened), with the
// user's thinking switch; the SSD-streamed engine runs its Tarnel directory, a streamed variant's
// install or an opened pack.
EngineRuntime::EngineMakers appEngineMakers(const std::shared_ptr<ChatModelStore>& models,
                                            const std::shared_ptr<UserDefaults>& defaults);

} // namespace brindle
