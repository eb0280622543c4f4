#include "App/Shell/EngineMakers.h"

namespace brindle {

EngineRuntime::EngineMakers appEngineMakers() {
    EngineRuntime::EngineMakers makers;
    // The in-memory engine joins here once it is built; the SSD-streamed engine after it.
    return makers;
}

} // namespace brindle
