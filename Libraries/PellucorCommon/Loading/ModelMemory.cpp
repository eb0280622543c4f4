/*
 * Measures a loaded model by walking its parameters and adding up the sizes of the distinct
 * buffers behind them. One tally runs through the model first and then the loaded components, so
 * each component is charged only for the buffers that nothing before it used.
 */
#include "PellucorCommon/Loading/ModelMemory.h"

#include "PellucorCommon/Generation/LanguageModel.h"
#include "PellucorCommon/Loading/OnDemandComponent.h"
#include "Tensor/ArrayNode.h"

#include <algorithm>
#include <set>

namespace pellucor {

int64_t ModelMemory::total() const {
  int64_t sum = model;
  for (const auto& c : components) sum += c.bytes;
  return sum;
}

namespace {

// Distinct data buffers with the size the allocator gave them.
class BufferTally {
public:
  void add(const tensor::nn::Module& module) {
    for (const auto& [path, array] : module.parameters()) add(array);
  }
  void add(const tensor::Array& array) {
    if (!array.valid()) return;
    if (!array.isEvaluated()) throw ModelMemoryError();
    const auto& buffer = array.node()->buffer;
    if (!buffer) return;
    // The second member of the insert result is true only for a new pointer. Two arrays over one
    // 4096-byte buffer add 4096 once, and a small view counts its whole buffer.
    if (seen_.insert(buffer.get()).second) bytes_ += static_cast<int64_t>(buffer->bytes);
  }
  int64_t bytes() const { return bytes_; }

private:
  std::set<const void*> seen_;
  int64_t bytes_ = 0;
};

} // namespace

ModelMemory modelMemory(LanguageModel& model) {
  BufferTally tally;
  tally.add(model);
  ModelMemory report;
  report.model = tally.bytes();
  auto* providing = dynamic_cast<ModelComponentsProviding*>(&model);
  if (!providing) return report;
  auto objects = providing->onDemandComponents();
  std::erase(objects, nullptr);
  // Null entries had to go first, since the comparison dereferences both sides. Sorting puts equal
  // names next to each other, which the merge into the last entry below relies on.
  std::stable_sort(objects.begin(), objects.end(), [](const OnDemandComponentPtr& a, const OnDemandComponentPtr& b) {
    return a->component().name < b->component().name;
  });
  int64_t running = report.model;
  for (const auto& object : objects) {
    auto module = object->loadedModule();
    if (!module) continue;
    tally.add(*module);
    // If the model took 100 bytes and the tally now stands at 130, this component's share is 30.
    const int64_t share = tally.bytes() - running;
    running = tally.bytes();
    if (!report.components.empty() && report.components.back().kind == object->component().name)
      report.components.back().bytes += share;
    else
      report.components.push_back({object->component().name, share});
  }
  return report;
}

} // namespace pellucor
