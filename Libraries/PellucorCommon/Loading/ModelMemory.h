#pragma once
// How many bytes a loaded model occupies: the model's own arrays, and what each kind of loaded
// on-demand component adds. Shared buffers count once, under whichever was counted first.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace pellucor {

class LanguageModel;

struct ModelMemory {
  struct Component {
    std::string kind;
    int64_t bytes = 0;
    bool operator==(const Component&) const = default;
  };
  int64_t model = 0;
  std::vector<Component> components;

  int64_t total() const;
  bool operator==(const ModelMemory&) const = default;
};

/// Adopted by whatever hands out memory reports (the model container).
class ModelMemoryReporting {
public:
  virtual ~ModelMemoryReporting() = default;
  virtual ModelMemory memory() = 0;
};

/// Raised when a measured array has not been evaluated.
class ModelMemoryError : public std::runtime_error {
public:
  ModelMemoryError()
      : std::runtime_error("[get_array_buffer_size] Arrays must be evaluated before querying buffer size.") {}
};

/// The report of `model`: its parameters, then each loaded on-demand component by name order.
/// Throws ModelMemoryError (changing nothing) when an array is not evaluated.
ModelMemory modelMemory(LanguageModel& model);

} // namespace pellucor
