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

// How this build makes local engines: the in-memory engine runs the model folder given with
// "--model <dir>" (its directory comes from the model store's `availableDirectory`), with the
// user's thinking switch; the SSD-streamed engine runs the streamed variants installed as Tarnel
// directories (their directory comes from the model store as well).
EngineRuntime::EngineMakers appEngineMakers(const std::shared_ptr<ChatModelStore>& models,
                                            const std::shared_ptr<UserDefaults>& defaults);

} // namespace brindle
