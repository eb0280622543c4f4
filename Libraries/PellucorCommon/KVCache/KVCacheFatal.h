#pragma once
// Programmer errors of the cache subsystem (a broken contract, never bad input) stop the process
// with a fixed message and the source that detected them, "<library>/<source name>".
#include <string>
#include <string_view>

namespace pellucor {

[[noreturn]] void kvCacheFatal(const std::string& message, const char* file);

/// The location a fatal stop names for a source path: "PellucorCommon/VarianceNormalizedKVCache"
/// for ".../Libraries/PellucorCommon/KVCache/VarianceNormalizedKVCache.cpp".
std::string kvCacheSourceLocation(std::string_view file);

} // namespace pellucor

#define PELLUCOR_KV_FATAL(message) ::pellucor::kvCacheFatal((message), __FILE__)
