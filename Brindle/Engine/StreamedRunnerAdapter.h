#pragma once

// The streamed engine's forward runner: the runner of the model's family behind the generation
// layer's producer interfaces, owning the compute context it encodes into and stopping a prefill
// between chunks once the turn is cancelled.

#include "Engine/StreamedMoEArchitecture.h"

#include "Skerrow/Runtime/Generation/LogitProducer.h"
#include "Skerrow/Runtime/Inference/ForwardRunnerFactory.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <stop_token>

namespace skerrow {
class MetalContext;
class Model;
class RealForwardRunner;
struct RuntimeConfiguration;
} // namespace skerrow

namespace brindle {

// A runner that can go back to any earlier position it still holds (the LFM2-MoE and Flint
// runners); the engine then reuses the longest shared prompt prefix across conversations.
class RewindableLogitProducer {
public:
    virtual ~RewindableLogitProducer() = default;
    // How many positions the runner can go back; the largest value when it has no sliding ring.
    virtual std::int64_t maxRewindDistance() const { return std::numeric_limits<std::int64_t>::max(); }
};

// A runner that can go back to an earlier position of the conversation it holds (the decode
// runner over attention-only layers); a delta-net model reports no distance.
class PrefixKeepingLogitProducer {
public:
    virtual ~PrefixKeepingLogitProducer() = default;
    // How many positions before its current one the runner can go back to.
    virtual std::int64_t maxRewindDistance() const = 0;
};

// Cancellation of the prefill a runner is working through, set by the turn that uses it.
class CancellablePrefill {
public:
    virtual ~CancellablePrefill() = default;
    virtual void setCancellation(std::stop_token token) = 0;
};

// The forward runner of a loaded model by its family (Gemma 4 and Qwen 3.6 share one runner;
// LFM2-MoE and Flint have their own, which can also rewind) behind the adapter below.
std::shared_ptr<skerrow::ContinuableLogitProducer> makeStreamedRunner(StreamedMoEArchitecture architecture,
                                                                      const skerrow::Model& model,
                                                                      const std::shared_ptr<skerrow::MetalContext>& context,
                                                                      std::int64_t maxContext,
                                                                      const skerrow::RuntimeConfiguration& configuration);

class StreamedRunnerAdapter : public skerrow::ContinuableLogitProducer,
                              public skerrow::ContextWindowReporting,
                              public skerrow::ChunkedPrefillRunner,
                              public skerrow::MultimodalPrefillRunner,
                              public skerrow::FusedGreedyHead,
                              public CancellablePrefill {
public:
    // Keeps the compute context alive as long as the runner that encodes into it.
    StreamedRunnerAdapter(skerrow::StreamedForwardRunner runner, std::shared_ptr<skerrow::MetalContext> context);
    ~StreamedRunnerAdapter() override;

    void reset() override;
    void produce(std::int32_t token, std::int64_t position, skerrow::LogitBuffer& into) override;
    std::int64_t continuationPosition() const override;
    void prepareForContinuation(std::int64_t expectedPosition) override;
    std::int64_t maxContext() const override;
    // The runner's chunked prefill; once cancelled, throws `skerrow::GenerationCancelled` before
    // the first chunk or at the runner's next report (a chunk's end, or within a chunk after an
    // expert layer). The LFM2-MoE and Flint runners then hold exactly the chunks they committed
    // and continue from there; the Gemma 4 / Qwen 3.6 runner needs a reset before new work.
    skerrow::PrefillResult prefillChunked(std::span<const std::int32_t> tokens, std::int64_t startPosition,
                                          skerrow::PrefillOutputMode outputMode,
                                          const skerrow::PrefillRuntimeConfig& config, skerrow::LogitBuffer& into,
                                          const std::function<void(std::int64_t)>& onProgress) override;
    // The runner's prefill of a prompt with images, stopped between chunks like `prefillChunked`;
    // throws `std::logic_error` for a runner that takes no images.
    skerrow::PrefillResult prefillMultimodal(const skerrow::MultimodalPrefillInput& input, std::int64_t startPosition,
                                             skerrow::PrefillOutputMode outputMode,
                                             const skerrow::PrefillRuntimeConfig& config, skerrow::LogitBuffer& into,
                                             const std::function<void(std::int64_t)>& onProgress) override;
    void setCancellation(std::stop_token token) override;
    // The runner's own arg-max head, when it has one and it is switched on.
    bool useFusedGreedyHead() const override;
    std::int32_t lastGreedyToken() const override;

protected:
    skerrow::StreamedForwardRunner runner_;

private:
    std::shared_ptr<skerrow::MetalContext> context_;
    skerrow::FusedGreedyHead* fusedHead_ = nullptr;
    skerrow::MultimodalPrefillRunner* multimodal_ = nullptr;
    std::mutex cancelLock_;
    std::stop_token cancel_;

    std::stop_token cancellation();
};

// A runner that keeps every position it has seen within its rewind distance.
class RewindableStreamedRunnerAdapter final : public StreamedRunnerAdapter, public RewindableLogitProducer {
public:
    using StreamedRunnerAdapter::StreamedRunnerAdapter;
    // Measured from the current position: a Flint ring counts its distance from the furthest
    // position written since the last reset, which a turn that went back lies behind.
    std::int64_t maxRewindDistance() const override;
};

// The Gemma 4 / Qwen 3.6 runner, which keeps a prefix of its conversation when its shape allows.
class PrefixKeepingStreamedRunnerAdapter final : public StreamedRunnerAdapter, public PrefixKeepingLogitProducer {
public:
    PrefixKeepingStreamedRunnerAdapter(skerrow::StreamedForwardRunner runner,
                                       std::shared_ptr<skerrow::MetalContext> context,
                                       const skerrow::RealForwardRunner& real)
        : StreamedRunnerAdapter(std::move(runner), std::move(context)), real_(real) {}
    std::int64_t maxRewindDistance() const override;

private:
    const skerrow::RealForwardRunner& real_;
};

} // namespace brindle
