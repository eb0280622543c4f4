#pragma once

// The request handed to a model's input processor: a prompt (text, chat-template messages or
// chat messages), its images, videos and audio clips, tools and extra template context, and the
// media-processing settings.

#include "PellucorCommon/UserInput/Bitmap.h"
#include "PellucorCommon/UserInput/MediaDecoding.h"
#include "PellucorCommon/Tool/ToolCall.h"

#include "Tensor/Array.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace pellucor {

class Tokenizer;

// A presentation time, value / timescale seconds.
struct MediaTime {
    std::int64_t value = 0;
    std::int32_t timescale = 1;
    double seconds() const { return timescale == 0 ? 0.0 : static_cast<double>(value) / timescale; }
    bool operator==(const MediaTime&) const = default;
};

// A video file opened for decoding (frames are read on demand, within limits).
struct VideoAsset {
    std::filesystem::path path;
    std::vector<DecodedVideoFrame> frames(std::optional<double> framesPerSecond = std::nullopt,
                                          const VideoDecodingLimits& limits = {}) const {
        return decodeVideoFile(path, framesPerSecond, limits);
    }
};


struct UserInputImage {
    using Source = std::variant<Bitmap, std::filesystem::path, tensor::Array>;
    Source source;
    std::optional<std::string> label;

    static UserInputImage bitmap(Bitmap b, std::optional<std::string> label = std::nullopt) { return {std::move(b), std::move(label)}; }
    static UserInputImage url(std::filesystem::path p, std::optional<std::string> label = std::nullopt) { return {std::move(p), std::move(label)}; }
    static UserInputImage array(tensor::Array a, std::optional<std::string> label = std::nullopt) { return {std::move(a), std::move(label)}; }

    // "<", ">", "|", "[" and "]": the characters vision models build image placeholders from.
    static const std::set<char32_t>& markerCharacters();
    // The first character of the label that is a marker character.
    std::optional<char32_t> labelMarkerCharacter() const;
    // "[" label "]".
    static std::string promptText(std::string_view label);
    // Throws UserInputError.
    Bitmap asBitmap() const;
};

struct UserInputVideoFrame {
    UserInputImage image;
    MediaTime timeStamp;
    Bitmap frame() const { return image.asBitmap(); }
};

struct UserInputVideo {
    using Source = std::variant<VideoAsset, std::filesystem::path, std::vector<UserInputVideoFrame>>;
    Source source;
    static UserInputVideo asset(VideoAsset a) { return {std::move(a)}; }
    static UserInputVideo url(std::filesystem::path p) { return {std::move(p)}; }
    static UserInputVideo frames(std::vector<UserInputVideoFrame> f) { return {std::move(f)}; }
    // The asset of a file video; a video given as frames has none (notImplemented).
    VideoAsset asVideoAsset() const;
};

struct UserInputAudioProcessing {
    enum class AudioFormat { linearPCM };
    double sampleRate = 48000.0;
    std::int64_t channels = 1;
    AudioFormat audioFormat = AudioFormat::linearPCM;
    // The platform identifier of linear PCM ('lpcm').
    static constexpr std::uint32_t asAudioFormatID(AudioFormat) { return 1819304813u; }
    bool operator==(const UserInputAudioProcessing&) const = default;
};

struct UserInputAudio {
    using Source = std::variant<std::filesystem::path, tensor::Array>;
    Source source;
    static UserInputAudio url(std::filesystem::path p) { return {std::move(p)}; }
    static UserInputAudio array(tensor::Array a) { return {std::move(a)}; }
    // One-dimensional float32 samples, channels interleaved; an array source comes back as it is.
    tensor::Array asArray(const UserInputAudioProcessing& processing, const AudioDecodingLimits& limits = {}) const;
};

struct Chat {
    enum class Role { user, assistant, system, tool };
    // The tool calls of an assistant message, or the identity of the call a tool message answers.
    class ToolAttachment {
    public:
        ToolAttachment() = default;
        // The calls case (also with an empty list).
        static ToolAttachment calls(std::vector<ToolCall> calls);
        // The result case: the call id and the tool name it answers.
        static ToolAttachment result(std::optional<std::string> id, std::optional<std::string> name = std::nullopt);
        // The list of the calls case; absent for a result.
        const std::vector<ToolCall>* calls() const { return std::get_if<std::vector<ToolCall>>(&storage_); }
        bool isResult() const { return std::holds_alternative<Result>(storage_); }
        const std::optional<std::string>& resultID() const;
        const std::optional<std::string>& resultName() const;
        bool operator==(const ToolAttachment&) const = default;

    private:
        struct Result {
            std::optional<std::string> id;
            std::optional<std::string> name;
            bool operator==(const Result&) const = default;
        };
        std::variant<std::vector<ToolCall>, Result> storage_;
    };
    struct Message {
        using Tool = ToolAttachment;
        Role role = Role::user;
        std::string content;
        std::optional<std::string> prefilledReasoningStartDelimiter;
        std::optional<std::string> reasoning;
        std::vector<UserInputImage> images;
        std::vector<UserInputVideo> videos;
        std::vector<UserInputAudio> audios;
        std::optional<ToolAttachment> tool;

        Message() = default;
        Message(Role role, std::string content, std::vector<UserInputImage> images = {},
                std::vector<UserInputVideo> videos = {}, std::vector<UserInputAudio> audios = {},
                std::optional<ToolAttachment> tool = std::nullopt);

        static Message system(std::string content, std::vector<UserInputImage> images = {},
                              std::vector<UserInputVideo> videos = {});
        static Message user(std::string content, std::vector<UserInputImage> images = {},
                            std::vector<UserInputVideo> videos = {}, std::vector<UserInputAudio> audios = {});
        // With a list of calls (also an empty one) the message carries the calls case.
        static Message assistant(std::string content, std::vector<UserInputImage> images = {},
                                 std::vector<UserInputVideo> videos = {},
                                 std::optional<std::vector<ToolCall>> toolCalls = std::nullopt);
        // The result case when an id or a name is given; no attachment when neither is.
        // (Named apart from the `tool` field.)
        static Message toolResult(std::string content, std::optional<std::string> id = std::nullopt,
                            std::optional<std::string> name = std::nullopt);

        // Whether images, videos or audio clips are attached.
        bool carriesMedia() const { return !images.empty() || !videos.empty() || !audios.empty(); }
    };
};

std::string_view rawValue(Chat::Role role);
// The role of a raw value ("user", "assistant", "system", "tool"), matched exactly; absent otherwise.
std::optional<Chat::Role> chatRole(std::string_view rawValue);

struct UserInputVideoProcessing {
    struct SamplingMethod {
        enum class Kind { targetFrames, framesPerSecond };
        Kind kind;
        std::int64_t frames = 0;
        double rate = 0;
        bool operator==(const SamplingMethod& o) const {
            return kind == o.kind && (kind == Kind::targetFrames ? frames == o.frames : rate == o.rate);
        }
    };
    std::optional<SamplingMethod> sampling;

    std::optional<std::int64_t> targetFrames() const;
    void setTargetFrames(std::optional<std::int64_t> frames);
    std::optional<double> targetFramesPerSecond() const;
    void setTargetFramesPerSecond(std::optional<double> rate);
    bool operator==(const UserInputVideoProcessing&) const = default;
};

struct UserInputProcessing {
    struct Size {
        double width = 0, height = 0;
        bool operator==(const Size&) const = default;
    };
    std::optional<Size> resize;
    UserInputVideoProcessing video;
    UserInputAudioProcessing audio;
    std::optional<std::int64_t> minPixels;
    std::optional<std::int64_t> maxPixels;
};

class UserInput {
public:
    using Image = UserInputImage;
    using Video = UserInputVideo;
    using VideoFrame = UserInputVideoFrame;
    using Audio = UserInputAudio;
    using Processing = UserInputProcessing;
    using ToolSpec = nlohmann::json;

    struct Prompt {
        enum class Kind { text, messages, chat };
        Kind kind = Kind::text;
        std::string text;
        std::vector<nlohmann::json> messages;
        std::vector<Chat::Message> chat;

        static Prompt fromText(std::string t) { return {Kind::text, std::move(t), {}, {}}; }
        static Prompt fromMessages(std::vector<nlohmann::json> m) { return {Kind::messages, {}, std::move(m), {}}; }
        static Prompt fromChat(std::vector<Chat::Message> c) { return {Kind::chat, {}, {}, std::move(c)}; }
        std::string description() const;
    };

    // A text prompt becomes one user message carrying the media.
    UserInput(std::string prompt, std::vector<Image> images = {}, std::vector<Video> videos = {},
              std::vector<Audio> audios = {}, std::optional<std::vector<ToolSpec>> tools = std::nullopt,
              std::optional<nlohmann::json> additionalContext = std::nullopt);
    // A prompt of any kind; for a chat the media are gathered from its messages.
    UserInput(Prompt prompt, std::vector<Image> images, std::vector<Video> videos, std::vector<Audio> audios,
              Processing processing, std::optional<std::vector<ToolSpec>> tools = std::nullopt,
              std::optional<nlohmann::json> additionalContext = std::nullopt);
    static UserInput fromMessages(std::vector<nlohmann::json> messages, std::vector<Image> images = {},
                                  std::vector<Video> videos = {}, std::vector<Audio> audios = {},
                                  std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                                  std::optional<nlohmann::json> additionalContext = std::nullopt);
    static UserInput fromChat(std::vector<Chat::Message> chat, Processing processing = {},
                              std::optional<std::vector<ToolSpec>> tools = std::nullopt,
                              std::optional<nlohmann::json> additionalContext = std::nullopt);

    const Prompt& prompt() const { return prompt_; }
    // Assigning a chat prompt gathers the media again from its messages.
    void setPrompt(Prompt prompt);

    std::vector<Image> images;
    std::vector<Video> videos;
    std::vector<Audio> audios;
    std::optional<std::vector<ToolSpec>> tools;
    std::optional<nlohmann::json> additionalContext;
    Processing processing;

    // A copy without the image labels that the tokenizer would read as special tokens.
    UserInput removingSpecialTokenLabels(const Tokenizer& tokenizer) const;

private:
    void gatherMedia();
    Prompt prompt_;
};

} // namespace pellucor
