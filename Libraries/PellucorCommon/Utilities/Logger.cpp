/*
 * Formats log lines to standard error, with one mutex shared by both levels so that concurrent
 * lines do not mix.
 */
#include "PellucorCommon/Utilities/Logger.h"

#include <cstdio>
#include <mutex>

namespace pellucor::log {

namespace {
void write(const char* level, std::string_view label, std::string_view message) {
    static std::mutex mutex;
    std::lock_guard guard(mutex);
    // The explicit lengths are needed because a string_view need not end in a null byte.
    std::fprintf(stderr, "[%s] %.*s: %.*s\n", level, static_cast<int>(label.size()), label.data(),
                 static_cast<int>(message.size()), message.data());
}
} // namespace

void error(std::string_view label, std::string_view message) { write("error", label, message); }
void warning(std::string_view label, std::string_view message) { write("warning", label, message); }

} // namespace pellucor::log
