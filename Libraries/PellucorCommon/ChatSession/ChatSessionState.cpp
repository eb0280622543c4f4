/*
 * Folds the events of a generation round into an assistant message and keeps the token record in
 * step with the caches. Events pass through consume() one at a time; record() then takes the
 * finished round, updates the tokens and appends a message if the round qualifies. Caches, model
 * state and conversation travel as one value that can be checked against a plan, copied or given
 * another transcript. Nothing here locks.
 */
#include "PellucorCommon/ChatSession/ChatSessionState.h"

#include "PellucorCommon/ChatSession/ChatSessionError.h"

#include <algorithm>

namespace pellucor::chatsession {

// Reasoning still open at an ordinary stop stays in openReasoning, which record() doesn't read.
// Several closed blocks are joined without a separator.
void AssistantGeneration::closeReasoning() {
    finishedReasoning += openReasoning;
    openReasoning.clear();
}

void AssistantGeneration::consume(const Generation& event) {
    switch (event.kind) {
    case Generation::Kind::chunk:
        closeReasoning();
        content += event.text;
        break;
    case Generation::Kind::toolCall:
        closeReasoning();
        if (event.toolCall) toolCalls.push_back(*event.toolCall);
        break;
    case Generation::Kind::reasoning:
        producedReasoning = true;
        openReasoning += event.text;
        break;
    case Generation::Kind::info:
        if (event.info) {
            const auto reason = event.info->stopReason;
            if (reason == GenerateStopReason::steered || reason == GenerateStopReason::interrupted) closeReasoning();
            stopReason = reason;
        }
        break;
    case Generation::Kind::rejectedToolCall:
        if (event.rejected) rejectedToolCalls.push_back(*event.rejected);
        break;
    case Generation::Kind::steering: break;
    }
}

bool AssistantGeneration::shouldRecord() const {
    // Reasoning alone qualifies, even with empty content. A stop reason that never arrived counts
    // as not cancelled.
    return (!content.empty() || !toolCalls.empty() || producedReasoning) && rejectedToolCalls.empty() &&
           !wasTerminatedByConsumer && stopReason != GenerateStopReason::cancelled;
}

bool Conversation::record(const AssistantGeneration& generation, const std::vector<TokenId>& generatedTokens,
                          std::int64_t processedTokenCount) {
    // The token record follows the caches whether or not the answer joins the transcript: a
    // stopped answer's tokens stay in the caches, and the next turn keeps what of them its
    // prompt shares (the reuse step compares tokens, not messages).
    const auto cached = static_cast<std::int64_t>(cachedTokens.size());
    // k is how many tokens the caches took in beyond the record. With 10 recorded, 13 processed
    // and 4 generated, k is 3: three tokens join cachedTokens and the fourth goes to
    // uncommittedTokens.
    const std::int64_t k = processedTokenCount - cached;
    if (processedTokenCount < cached || static_cast<std::int64_t>(generatedTokens.size()) < k) {
        // The counts can't be reconciled with the caches, so the whole record is dropped; a partly
        // wrong one would let a later turn reuse tokens the caches don't hold.
        cachedTokens.clear();
        uncommittedTokens.clear();
    } else {
        cachedTokens.insert(cachedTokens.end(), generatedTokens.begin(), generatedTokens.begin() + k);
        uncommittedTokens.assign(generatedTokens.begin() + k, generatedTokens.end());
    }
    if (!generation.shouldRecord()) return false;
    Chat::Message message(Chat::Role::assistant, generation.content);
    message.prefilledReasoningStartDelimiter = generation.prefilledReasoningStartDelimiter;
    if (!generation.finishedReasoning.empty()) message.reasoning = generation.finishedReasoning;
    if (!generation.toolCalls.empty()) message.tool = Chat::ToolAttachment::calls(generation.toolCalls);
    messages.push_back(std::move(message));
    return true;
}

void RealizedCache::requirePlan(const KVCachePlan& requested) const {
    // `main` must be set, as it is dereferenced unchecked; `draft` may be null.
    if (!(main->plan() == requested) || (draft && !(draft->plan() == requested)))
        throw ChatSessionError::kvCacheConfigurationChanged(main->plan(), requested);
}

RealizedCache RealizedCache::copy() const {
    RealizedCache out;
    out.main = main ? main->copy() : nullptr;
    out.draft = draft ? draft->copy() : nullptr;
    out.state = state;
    // Layers are held by pointer, so copying the continuation alone would leave both sides using
    // the same ones.
    if (mtpDrafterContinuation) {
        out.mtpDrafterContinuation = *mtpDrafterContinuation;
        for (auto& layer : out.mtpDrafterContinuation->state.cache)
            if (layer) layer = layer->copy();
    }
    out.conversation = conversation;
    return out;
}

namespace {
bool carriesMedia(const std::vector<Chat::Message>& list) {
    return std::any_of(list.begin(), list.end(), [](const Chat::Message& m) { return m.carriesMedia(); });
}
} // namespace

Cache Cache::replacingTranscript(std::vector<Chat::Message> messages) const {
    if (kind == Kind::kvcache && realized && realized->conversation && !carriesMedia(realized->conversation->messages) &&
        !carriesMedia(messages)) {
        RealizedCache copied = realized->copy();
        // cachedTokens stays as it was, because it describes the copied caches and not the new
        // messages.
        copied.conversation->messages = std::move(messages);
        copied.conversation->transcriptBuiltCache = false;
        copied.conversation->storagesShared = true;
        return fromRealized(std::move(copied));
    }
    return fromHistory(std::move(messages));
}

void Cache::replaceTranscript(std::vector<Chat::Message> messages) {
    if (kind == Kind::kvcache && realized && realized->conversation && !carriesMedia(realized->conversation->messages) &&
        !carriesMedia(messages)) {
        // storagesShared keeps its value here, so caches marked as shared by a fork stay marked.
        realized->conversation->messages = std::move(messages);
        realized->conversation->transcriptBuiltCache = false;
        return;
    }
    *this = fromHistory(std::move(messages));
}

} // namespace pellucor::chatsession
