#pragma once

// The state a chat session keeps between turns, and the record of one generation round. These
// types are the session's own; they are public here only so that the turn body and the tests
// can reach them.

#include "PellucorCommon/Generation/Generation.h"
#include "PellucorCommon/Generation/MTPDrafterModel.h"
#include "PellucorCommon/KVCache/KVCachePlan.h"
#include "PellucorCommon/KVCache/LMOutputState.h"
#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/UserInput/UserInput.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pellucor::chatsession {

// What one generation round made visible while its events streamed.
struct AssistantGeneration {
    std::optional<std::string> prefilledReasoningStartDelimiter;
    std::string content;
    std::vector<ToolCall> toolCalls;
    std::vector<RejectedToolCall> rejectedToolCalls;
    std::optional<GenerateStopReason> stopReason;
    bool wasTerminatedByConsumer = false;
    bool producedReasoning = false;
    // Reasoning closed by later answer text, a tool call, or a steered or interrupted stop.
    std::string finishedReasoning;
    // Reasoning not closed yet.
    std::string openReasoning;

    void consume(const Generation& event);
    // Something visible came out, nothing was rejected, and the round was neither left by its
    // consumer nor cancelled.
    bool shouldRecord() const;

private:
    void closeReasoning();
};

// The transcript and the record of which of its tokens the main caches hold.
struct Conversation {
    std::vector<Chat::Message> messages;
    bool allowsMTPRecovery = true;
    std::vector<TokenId> cachedTokens;
    std::vector<TokenId> uncommittedTokens;
    bool transcriptBuiltCache = true;
    // The storages may still be shared with the session this conversation was forked from: a
    // rewind copies them before it trims. Set with the transcript a fork gave, cleared with
    // `transcriptBuiltCache`'s return; a transcript replaced in place keeps its own storages.
    bool storagesShared = false;

    // Appends the round's assistant message and advances the token record; false (and an empty
    // token record) when the round is not to be recorded.
    bool record(const AssistantGeneration& generation, const std::vector<TokenId>& generatedTokens,
                std::int64_t processedTokenCount);
};

// Caches that hold a conversation so far.
struct RealizedCache {
    std::shared_ptr<KVCacheStorage> main;
    std::shared_ptr<KVCacheStorage> draft;
    std::optional<LMOutputState> state;
    std::optional<MTPDrafterContinuation> mtpDrafterContinuation;
    std::optional<Conversation> conversation;

    // Throws ChatSessionError::kvCacheConfigurationChanged unless the main storage (and the draft
    // storage, when there is one) was built under `requested`.
    void requirePlan(const KVCachePlan& requested) const;
    // Storages and drafter caches copied; state and conversation taken as they are.
    RealizedCache copy() const;
};

// The session's state machine: realized caches, a transcript not built yet, or nothing.
struct Cache {
    enum class Kind { kvcache, history, empty };
    Kind kind = Kind::empty;
    std::optional<RealizedCache> realized;   // kvcache
    std::vector<Chat::Message> history;      // history

    static Cache empty() { return {}; }
    static Cache fromHistory(std::vector<Chat::Message> messages) { return {Kind::history, std::nullopt, std::move(messages)}; }
    static Cache fromRealized(RealizedCache realized) { return {Kind::kvcache, std::move(realized), {}}; }

    // A copy of realized caches with the given transcript when both sides are free of media and
    // the caches hold a conversation; else the transcript alone.
    Cache replacingTranscript(std::vector<Chat::Message> messages) const;
    // The same in place: the caches are kept (they belong to this session alone) and the next
    // turn reuses the tokens they share with the new transcript.
    void replaceTranscript(std::vector<Chat::Message> messages);
};

} // namespace pellucor::chatsession
