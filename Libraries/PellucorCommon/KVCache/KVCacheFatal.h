#pragma once
// Programmer errors of the cache subsystem (a broken contract, never bad input) stop the process
// with a fixed message and the name of the source file that detected them.
#include <string>

namespace pellucor {

[[noreturn]] void kvCacheFatal(const std::string& message, const char* file);

} // namespace pellucor

#define PELLUCOR_KV_FATAL(message) ::pellucor::kvCacheFatal((message), __FILE__)
