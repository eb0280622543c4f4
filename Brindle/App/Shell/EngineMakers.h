#pragma once

#include "App/ChatModelStore.h"
#include "Engine/EngineRuntime.h"

#include <memory>

namespace brindle {

// How this build makes local engines: the in-memory engine runs the model folder given with
// "--model <dir>" (its directory comes from the model store's `availableDirectory`). A missing
// maker makes the runtime report that the engine is not part of this build.
EngineRuntime::EngineMakers appEngineMakers(const std::shared_ptr<ChatModelStore>& models);

} // namespace brindle
