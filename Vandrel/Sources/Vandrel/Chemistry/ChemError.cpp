/*
 * Prints a message of explicit length to stderr, then aborts without unwinding the stack.
 */
#include "Vandrel/Chemistry/ChemError.h"

#include <cstdio>
#include <cstdlib>

namespace vandrel {

void chemFatal(std::string_view message) {
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::abort();
}

} // namespace vandrel
