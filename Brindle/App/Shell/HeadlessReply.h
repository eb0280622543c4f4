#pragma once

// One reply without a window: the model folder (in the hub's layout, or an SSD-streamed Tarnel
// folder) is loaded by the engine the window would use, the prompt is sent as the first message
// of a new conversation, and the answer is written to `out` as it streams (reasoning is left
// out). Settings and the history are neither read nor written.

#include "Engine/EngineRuntime.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

namespace brindle {

class ChatModelStore;
class UserDefaults;

struct HeadlessReply {
    using MakeEngines = std::function<EngineRuntime::EngineMakers(const std::shared_ptr<ChatModelStore>&,
                                                                  const std::shared_ptr<UserDefaults>&)>;

    // 0 when the reply ended normally; 1 (with the reason on `err`) when the folder is not a
    // model that opens here or the model failed to load or answer.
    static int run(const std::filesystem::path& folder, const std::string& prompt, const MakeEngines& makeEngines,
                   std::FILE* out, std::FILE* err);
};

} // namespace brindle
