/*
 * Picks the forward runner that fits a loaded model's family and puts it behind the generation
 * layer's interfaces. makeStreamedRunner checks the variant against the model, then wraps the
 * runner in one of two adapters, which differ in how they work out the rewind distance. The
 * adapter forwards calls through several interface pointers to a single runner, so they act on the
 * same position and state. The cancel token is kept in the adapter itself, under a lock, and a
 * prefill copies it once at its start.
 */
#include "Engine/StreamedRunnerAdapter.h"

#include "Skerrow/Runtime/Generation/RawCompletion.h"
#include "Skerrow/Runtime/Inference/FlintForwardRunner.h"
#include "Skerrow/Runtime/Inference/Model.h"
#include "Skerrow/Runtime/Inference/RealForwardRunner.h"

#include <algorithm>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

extern char** environ;

namespace brindle {

namespace {

std::map<std::string, std::string> processEnvironment() {
    std::map<std::string, std::string> out;
    // The null test on environ matters because clearenv may leave it null; the map is then empty.
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // The split is at the first '=', so "A=b=c" becomes key "A" with value "b=c". An entry
        // without '=' is skipped, and emplace keeps the first value when a name occurs twice.
        if (auto eq = entry.find('='); eq != std::string::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

} // namespace

std::shared_ptr<skerrow::ContinuableLogitProducer> makeStreamedRunner(StreamedMoEArchitecture architecture,
                                                                      const skerrow::Model& model,
                                                                      const std::shared_ptr<skerrow::MetalContext>& context,
                                                                      std::int64_t maxContext,
                                                                      const skerrow::RuntimeConfiguration& configuration) {
    // Gemma 4 and Qwen 3.6 folders run on one runner, which reads the shape from the folder.
    const auto family = model.config().family;
    const bool sharedRunner = family == skerrow::ModelFamily::gemma4 || family == skerrow::ModelFamily::qwen36;
    // The two shared-runner variants accept either shared family, so gemma4 with a qwen36 model
    // passes. The other two must match exactly: lfm2moe with a flint model fails here, before any
    // runner is built.
    const bool matches =
        ((architecture == StreamedMoEArchitecture::gemma4 || architecture == StreamedMoEArchitecture::qwen36) &&
         sharedRunner) ||
        (architecture == StreamedMoEArchitecture::lfm2moe && family == skerrow::ModelFamily::lfm2moe) ||
        (architecture == StreamedMoEArchitecture::flint && family == skerrow::ModelFamily::flint);
    if (!matches) throw std::runtime_error("the model folder holds another model family than this variant.");
    if (architecture == StreamedMoEArchitecture::gemma4 || architecture == StreamedMoEArchitecture::qwen36) {
        // This runner also reads its diagnostic switches from the process environment.
        auto runner = std::make_shared<skerrow::RealForwardRunner>(model, *context, maxContext, configuration,
                                                                   processEnvironment());
        // These pointers own nothing and refer to the object that wrapped.runner owns. They must
        // be taken before the move below, which leaves the local pointer empty.
        skerrow::StreamedForwardRunner wrapped;
        wrapped.continuable = runner.get();
        wrapped.chunked = runner.get();
        wrapped.window = runner.get();
        // This refers to the runner object and not to the local shared_ptr, so it stays valid
        // after the move, for as long as the adapter holds the runner.
        const skerrow::RealForwardRunner& real = *runner;
        wrapped.runner = std::move(runner);
        return std::make_shared<PrefixKeepingStreamedRunnerAdapter>(std::move(wrapped), context, real);
    }
    // Only the lfm2moe and flint variants get here; the factory fills in the interface pointers
    // that the constructor checks.
    return std::make_shared<RewindableStreamedRunnerAdapter>(
        skerrow::makeForwardRunner(model, *context, maxContext, configuration), context);
}

// The casts read runner_, which is declared first and so already filled, and not the parameter,
// which has been moved from. A null cast result means the runner lacks that optional feature, and
// the methods that use it test for that.
StreamedRunnerAdapter::StreamedRunnerAdapter(skerrow::StreamedForwardRunner runner,
                                             std::shared_ptr<skerrow::MetalContext> context)
    : runner_(std::move(runner)), context_(std::move(context)),
      fusedHead_(dynamic_cast<skerrow::FusedGreedyHead*>(runner_.runner.get())),
      multimodal_(dynamic_cast<skerrow::MultimodalPrefillRunner*>(runner_.runner.get())) {
    // These three are required because the forwarding methods use them without a null test.
    if (!runner_.continuable || !runner_.chunked || !runner_.window)
        throw std::logic_error("a streamed runner must continue, prefill in chunks and report its window");
}

// The runner goes before the context it encodes into.
StreamedRunnerAdapter::~StreamedRunnerAdapter() { runner_ = {}; }

void StreamedRunnerAdapter::reset() { runner_.runner->reset(); }

void StreamedRunnerAdapter::produce(std::int32_t token, std::int64_t position, skerrow::LogitBuffer& into) {
    runner_.runner->produce(token, position, into);
}

bool StreamedRunnerAdapter::useFusedGreedyHead() const { return fusedHead_ && fusedHead_->useFusedGreedyHead(); }

// Without a fused head the result is 0, which can't be told from a token with id 0, so ask
// useFusedGreedyHead first.
std::int32_t StreamedRunnerAdapter::lastGreedyToken() const { return fusedHead_ ? fusedHead_->lastGreedyToken() : 0; }

std::int64_t StreamedRunnerAdapter::continuationPosition() const { return runner_.continuable->continuationPosition(); }

void StreamedRunnerAdapter::prepareForContinuation(std::int64_t expectedPosition) {
    runner_.continuable->prepareForContinuation(expectedPosition);
}

std::int64_t RewindableStreamedRunnerAdapter::maxRewindDistance() const {
    const std::int64_t distance = runner_.maxRewindDistance;
    const auto* flint = dynamic_cast<const skerrow::FlintForwardRunner*>(runner_.runner.get());
    // Other runners, and a Flint runner without a limit, need no correction. Subtracting from the
    // largest value would also turn "no limit" into a mere large number.
    if (!flint || distance == std::numeric_limits<std::int64_t>::max()) return distance;
    // With a distance of 100, a high-water position of 500 and a current position of 470, the
    // runner is already 30 behind, so 70 remain. Both clamps keep the result from going negative.
    const std::int64_t behind = std::max<std::int64_t>(0, flint->highWaterPosition() - flint->position());
    return std::max<std::int64_t>(0, distance - behind);
}

std::int64_t PrefixKeepingStreamedRunnerAdapter::maxRewindDistance() const { return real_.maxRewindDistance(); }

std::int64_t StreamedRunnerAdapter::maxContext() const { return runner_.window->maxContext(); }

void StreamedRunnerAdapter::setCancellation(std::stop_token token) {
    // A new token counts from the next prefill on; one already running keeps the copy it took.
    std::lock_guard lock(cancelLock_);
    cancel_ = std::move(token);
}

skerrow::PrefillResult StreamedRunnerAdapter::prefillChunked(std::span<const std::int32_t> tokens,
                                                             std::int64_t startPosition,
                                                             skerrow::PrefillOutputMode outputMode,
                                                             const skerrow::PrefillRuntimeConfig& config,
                                                             skerrow::LogitBuffer& into,
                                                             const std::function<void(std::int64_t)>& onProgress) {
    const std::stop_token cancel = cancellation();
    // Checked before the runner is called, so a turn cancelled early leaves the runner's state as
    // it was.
    if (cancel.stop_requested()) throw skerrow::GenerationCancelled();
    return runner_.chunked->prefillChunked(tokens, startPosition, outputMode, config, into, [&](std::int64_t done) {
        // Progress goes out before the cancel test, so work already done is still reported when
        // the turn stops here. The exception leaves through the runner's own prefill call.
        if (onProgress) onProgress(done);
        if (cancel.stop_requested()) throw skerrow::GenerationCancelled();
    });
}

skerrow::PrefillResult StreamedRunnerAdapter::prefillMultimodal(const skerrow::MultimodalPrefillInput& input,
                                                                std::int64_t startPosition,
                                                                skerrow::PrefillOutputMode outputMode,
                                                                const skerrow::PrefillRuntimeConfig& config,
                                                                skerrow::LogitBuffer& into,
                                                                const std::function<void(std::int64_t)>& onProgress) {
    // This comes before the cancel test, so a runner without image support gives the same error
    // whether or not the turn was cancelled.
    if (!multimodal_) throw std::logic_error("this streamed runner takes no images");
    const std::stop_token cancel = cancellation();
    if (cancel.stop_requested()) throw skerrow::GenerationCancelled();
    return multimodal_->prefillMultimodal(input, startPosition, outputMode, config, into, [&](std::int64_t done) {
        if (onProgress) onProgress(done);
        if (cancel.stop_requested()) throw skerrow::GenerationCancelled();
    });
}

// Returns a copy made under the lock, so the prefill can poll it without locking again at each
// report.
std::stop_token StreamedRunnerAdapter::cancellation() {
    std::lock_guard lock(cancelLock_);
    return cancel_;
}

} // namespace brindle
