/*
 * Adapts a Model to the TileExpertSource interface, so that tile code can plan and fetch experts
 * without knowing the model's own plan types. A plan from planRoutedExperts() can be handed to
 * fetchRoutedExperts(), or a fetch can be made directly from expert numbers.
 */
#pragma once
// The loaded model's routed-expert I/O as the expert source of the prefill's streamed tiles.
#include "Compute/Kernels/Prefill/PrefillGroupedRoutedMoE.h"
#include "Skerrow/Runtime/Inference/Model.h"

namespace skerrow {

class ModelTileExpertSource final : public TileExpertSource {
public:
  explicit ModelTileExpertSource(Model model) : model_(std::move(model)) {}

  std::optional<TileFetchPlan> planRoutedExperts(int64_t layer, const std::vector<int64_t>& experts,
                                                 const std::set<int64_t>& avoidingSlots) override;
  std::vector<SlotView> fetchRoutedExperts(const TileFetchPlan& plan) override;
  std::vector<SlotView> fetchRoutedExperts(int64_t layer, const std::vector<int64_t>& experts) override;

  // Static, since the conversions need no model.
  static TileFetchPlan tilePlan(const RoutedExpertFetchPlan& plan);
  static RoutedExpertFetchPlan routedPlan(const TileFetchPlan& plan);

private:
  Model model_;
};

} // namespace skerrow
