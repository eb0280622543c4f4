#pragma once
// Programming errors of the engine (a broken precondition, not bad input) stop the process.
namespace skerrow {

[[noreturn]] void contractViolation(const char* what);

/// Stops the process with `what` when `condition` is false.
inline void require(bool condition, const char* what) {
  if (!condition) contractViolation(what);
}

}  // namespace skerrow
