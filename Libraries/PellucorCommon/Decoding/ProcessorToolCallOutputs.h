/*
 * Adapts ToolCallProcessor to the interface the standard decoder works with: calls are forwarded,
 * and returned outputs are translated one for one into ToolCallOutput values.
 */
#pragma once

#include "PellucorCommon/Decoding/ToolCallOutputProcessor.h"
#include "PellucorCommon/Tool/ToolCallProcessor.h"

#include <memory>

namespace pellucor {

// The standard decoder's view of the tool layer's ToolCallProcessor (owned by it alone).
class ProcessorToolCallOutputs final : public ToolCallOutputProcessor {
public:
    ProcessorToolCallOutputs(ToolCallFormat format, std::optional<ToolDeclarations> tools, ToolCallPolicy policy)
        : processor_(std::make_unique<ToolCallProcessor>(format, std::move(tools), policy)) {}

    std::vector<ToolCallOutput> processChunkOutputs(std::string_view chunk) override {
        return convert(processor_->processChunkOutputs(chunk));
    }
    std::vector<ToolCallOutput> processEOSOutputs() override { return convert(processor_->processEOSOutputs()); }
    bool canEndForSteering() const override { return processor_->canEndForSteering(); }
    std::int64_t rejectedToolCallCount() const override { return processor_->rejectedToolCallCount(); }
    std::int64_t recoveredToolCallCount() const override { return processor_->recoveredToolCallCount(); }

private:
    // Order is kept, because the decoder emits the outputs in sequence. Each result fills exactly
    // the payload its kind names, which lets StandardTokenStreamDecoder::emitOutputs dereference
    // toolCall or rejected without a check. Whatever is neither a response nor a tool call is read
    // as a rejection, so a further output type in ToolCallProcessor would need its own branch
    // before the last one.
    static std::vector<ToolCallOutput> convert(const std::vector<ToolCallProcessor::Output>& outputs) {
        std::vector<ToolCallOutput> out;
        out.reserve(outputs.size());
        for (const auto& o : outputs) {
            if (o.isResponse()) out.push_back({ToolCallOutput::Kind::response, o.text(), {}, {}});
            else if (o.isToolCall()) out.push_back({ToolCallOutput::Kind::toolCall, {}, o.toolCall(), {}});
            else out.push_back({ToolCallOutput::Kind::rejectedToolCall, {}, {}, o.rejection()});
        }
        return out;
    }
    std::unique_ptr<ToolCallProcessor> processor_;
};

} // namespace pellucor
