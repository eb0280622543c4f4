// Linked into the programs that take mimalloc as their allocator (see brindle_use_mimalloc).
// mimalloc returns freed memory to the system 10 ms after it is freed by default; a prompt's
// products free and allocate intermediates of several megabytes in turn, so each came back as
// fresh pages, faulted in one at a time (prompts ran a fifth slower than with the C library's
// allocator). Holding freed memory for five seconds keeps it for the next product and still
// gives it back once the model is idle.
#include <mimalloc.h>

namespace {

const bool kOptionsSet = [] {
  mi_option_set(mi_option_decommit_delay, 5000);
  return true;
}();

} // namespace
