#pragma once
// The prefill attention path chosen by the run-time configuration; one type shared by the
// engine's settings and the attention kernels.
namespace skerrow {

enum class RuntimePrefillAttentionPath { causalTiled, fullTensorOps2DPreferred, fullTensorOps2DValidityV2 };

} // namespace skerrow
