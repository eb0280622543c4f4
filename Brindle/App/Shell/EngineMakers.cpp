#include "App/Shell/EngineMakers.h"

namespace brindle {

EngineRuntime::EngineMakers appEngineMakers(const std::shared_ptr<ChatModelStore>& models) {
    EngineRuntime::EngineMakers makers;
    // The in-memory engine joins here once it is built, reading the folder that
    // `models->availableDirectory(model.id)` gives; the SSD-streamed engine after it.
    (void)models;
    return makers;
}

} // namespace brindle
