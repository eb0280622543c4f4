#pragma once

// One stored message of a conversation, written by the user or by the assistant. Records have
// reference identity: the store, the chat controller and the views share the live record.

#include "PellucorCommon/Utilities/Uuid.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

class Conversation;

// The picture sent with a message, as JPEG bytes, or none. A message read back from the history
// leaves its bytes in the history until something asks for them (the row that shows the picture,
// the turn that sends it to a model): opening the history reads none of them. Read on the thread
// that owns the history; bytes that can no longer be read come back empty, as a picture that does
// not decode.
class MessageImage {
public:
    using Bytes = std::vector<std::uint8_t>;

    MessageImage() = default;
    MessageImage(std::nullopt_t) {}
    MessageImage(Bytes bytes) : bytes_(std::move(bytes)) {}
    MessageImage(std::optional<Bytes> bytes) : bytes_(std::move(bytes)) {}
    // A picture whose bytes `read` gives when they are first asked for.
    static MessageImage stored(std::function<Bytes()> read) {
        MessageImage image;
        image.read_ = std::move(read);
        return image;
    }

    bool has_value() const { return bytes_.has_value() || read_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    // Whether the bytes are in memory.
    bool isRead() const { return bytes_.has_value(); }
    // The bytes, read on first use; only for a message that has a picture.
    const Bytes& operator*() const {
        if (!bytes_) {
            bytes_ = read_ ? read_() : Bytes();
            read_ = nullptr;
        }
        return *bytes_;
    }
    const Bytes* operator->() const { return &**this; }
    friend bool operator==(const MessageImage& a, const Bytes& b) { return a.has_value() && *a == b; }
    friend bool operator==(const MessageImage& a, std::nullopt_t) { return !a.has_value(); }

private:
    mutable std::optional<Bytes> bytes_;
    mutable std::function<Bytes()> read_;
};

class ChatMessage {
public:
    using Clock = std::chrono::system_clock;

    ChatMessage(std::string role, std::string content, std::int64_t sortIndex,
                std::optional<std::string> modelID = std::nullopt,
                std::optional<std::vector<std::uint8_t>> imageData = std::nullopt,
                std::optional<std::string> attachmentName = std::nullopt,
                std::optional<std::string> attachmentText = std::nullopt);

    pellucor::Uuid id;
    std::string role; // "user" or "assistant"
    std::string content;
    std::optional<std::string> thinking;
    std::optional<double> thinkingSeconds;
    Clock::time_point createdAt;
    std::int64_t sortIndex = 0;
    std::optional<double> tokensPerSecond;
    std::optional<std::string> modelID;
    // Kept apart from the message's main row; absent (not empty) without an image.
    MessageImage imageData;
    std::optional<std::string> attachmentName;
    std::optional<std::string> attachmentText;
    // An answer still being written. Saved as it grows, so a reply whose flag is still set when the
    // history is read again was cut off when the app stopped (it was not finished or stopped).
    bool inProgress = false;
    // The user stopped the answer before the model had finished it.
    bool stopped = false;
    // The owning conversation (not owned here).
    std::weak_ptr<Conversation> conversation;
};

using ChatMessagePtr = std::shared_ptr<ChatMessage>;

} // namespace brindle
