/*
 * Forwards the tile code's planning and fetching of experts to the model, translating plans and
 * views between the two sides' types. A plan goes out through tilePlan() and comes back through
 * routedPlan() when it is fetched, so the two must stay exact inverses.
 */
#include "Skerrow/Runtime/Inference/ModelTileExpertSource.h"

namespace skerrow {

namespace {
// Keeps the order of the views and drops their lengths, so the caller must know an expert's size.
std::vector<SlotView> slotViews(const std::vector<TensorView>& views) {
  std::vector<SlotView> out;
  out.reserve(views.size());
  for (const TensorView& v : views) out.push_back(SlotView{v.buffer, v.offset});
  return out;
}
} // namespace

// The fields are filled by position: swapping misses and hits would still compile.
TileFetchPlan ModelTileExpertSource::tilePlan(const RoutedExpertFetchPlan& plan) {
  return TileFetchPlan{plan.layer, plan.cachePlan.experts, plan.cachePlan.assignedSlots, plan.cachePlan.misses,
                       plan.cachePlan.hits};
}

RoutedExpertFetchPlan ModelTileExpertSource::routedPlan(const TileFetchPlan& plan) {
  return RoutedExpertFetchPlan{plan.layer, ExpertCachePlan{plan.experts, plan.assignedSlots, plan.misses, plan.hits}};
}

// An empty result passes the model's refusal on, and nothing is fetched here.
std::optional<TileFetchPlan> ModelTileExpertSource::planRoutedExperts(int64_t layer, const std::vector<int64_t>& experts,
                                                                      const std::set<int64_t>& avoidingSlots) {
  std::optional<RoutedExpertFetchPlan> plan = model_.planRoutedExpertsIfPossible(layer, experts, avoidingSlots);
  if (!plan) return std::nullopt;
  return tilePlan(*plan);
}

std::vector<SlotView> ModelTileExpertSource::fetchRoutedExperts(const TileFetchPlan& plan) {
  return slotViews(model_.fetchRoutedExperts(routedPlan(plan)));
}

std::vector<SlotView> ModelTileExpertSource::fetchRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) {
  return slotViews(model_.fetchRoutedExperts(layer, experts));
}

} // namespace skerrow
