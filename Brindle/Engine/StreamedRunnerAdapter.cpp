#include "Engine/StreamedRunnerAdapter.h"

#include "Skerrow/Runtime/Generation/RawCompletion.h"
#include "Skerrow/Runtime/Inference/RealForwardRunner.h"

#include <map>
#include <stdexcept>
#include <string>

extern char** environ;

namespace brindle {

namespace {

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        if (auto eq = entry.find('='); eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

const char* familyName(StreamedMoEArchitecture a) {
    switch (a) {
    case StreamedMoEArchitecture::gemma4: return "Gemma 4";
    case StreamedMoEArchitecture::qwen36: return "Qwen 3.6";
    case StreamedMoEArchitecture::lfm2moe: return "LFM2-MoE";
    case StreamedMoEArchitecture::flint: return "Flint";
    }
    return "model's";
}

} // namespace

std::shared_ptr<skerrow::ContinuableLogitProducer> makeStreamedRunner(StreamedMoEArchitecture architecture,
                                                                      const skerrow::Model& model,
                                                                      const std::shared_ptr<skerrow::MetalContext>& context,
                                                                      std::int64_t maxContext,
                                                                      const skerrow::RuntimeConfiguration& configuration) {
    if (architecture != StreamedMoEArchitecture::gemma4 && architecture != StreamedMoEArchitecture::qwen36)
        throw std::runtime_error(std::string("the ") + familyName(architecture) +
                                 " forward runner is not part of this build.");
    auto runner = std::make_unique<skerrow::RealForwardRunner>(model, *context, maxContext, configuration,
                                                               processEnvironment());
    return std::make_shared<StreamedRunnerAdapter>(std::move(runner), context);
}

StreamedRunnerAdapter::StreamedRunnerAdapter(std::unique_ptr<skerrow::RealForwardRunner> runner,
                                             std::shared_ptr<skerrow::MetalContext> context)
    : context_(std::move(context)), runner_(std::move(runner)) {}

// The runner goes before the context it encodes into.
StreamedRunnerAdapter::~StreamedRunnerAdapter() { runner_.reset(); }

void StreamedRunnerAdapter::reset() { runner_->reset(); }

void StreamedRunnerAdapter::produce(std::int32_t token, std::int64_t position, skerrow::LogitBuffer& into) {
    runner_->produce(token, position, into);
}

std::int64_t StreamedRunnerAdapter::continuationPosition() const { return runner_->continuationPosition(); }

void StreamedRunnerAdapter::prepareForContinuation(std::int64_t expectedPosition) {
    runner_->prepareForContinuation(expectedPosition);
}

std::int64_t StreamedRunnerAdapter::maxContext() const { return runner_->maxContext(); }

void StreamedRunnerAdapter::setCancellation(std::stop_token token) {
    std::lock_guard lock(cancelLock_);
    cancel_ = std::move(token);
}

skerrow::PrefillResult StreamedRunnerAdapter::prefillChunked(std::span<const std::int32_t> tokens,
                                                             std::int64_t startPosition,
                                                             skerrow::PrefillOutputMode outputMode,
                                                             const skerrow::PrefillRuntimeConfig& config,
                                                             skerrow::LogitBuffer& into,
                                                             const std::function<void(std::int64_t)>& onProgress) {
    std::stop_token cancel;
    {
        std::lock_guard lock(cancelLock_);
        cancel = cancel_;
    }
    if (cancel.stop_requested()) throw skerrow::GenerationCancelled();
    return runner_->prefillChunked(tokens, startPosition, outputMode, config, into, [&](std::int64_t done) {
        if (onProgress) onProgress(done);
        if (cancel.stop_requested()) throw skerrow::GenerationCancelled();
    });
}

} // namespace brindle
