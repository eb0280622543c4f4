/*
 * Builds a model request and turns its media sources into pixels and samples. A request holds a
 * prompt plus flat lists of images, videos and audio clips; for a chat prompt, setPrompt refills
 * those lists from the messages, so the two copies of the media agree after each call. Sources
 * stay as given until asBitmap, asVideoAsset or asArray is called, so file errors show up there
 * and not when the request is built. The chat factories attach tool calls or a tool result to a
 * message, and the video settings hold one sampling method at a time.
 */
#include "PellucorCommon/UserInput/UserInput.h"

#include "PellucorCommon/Tokenizer.h"
#include "PellucorCommon/UserInput/UserInputError.h"
#include "PellucorCommon/Utilities/Logger.h"

#include "Tensor/Ops.h"

#include <utf8proc.h>

#include <algorithm>

namespace pellucor {

// The returned view points at a string literal, so it stays valid for the whole run. The return
// after the switch is reached only by a value outside the four enumerators.
std::string_view rawValue(Chat::Role role) {
    switch (role) {
    case Chat::Role::user: return "user";
    case Chat::Role::assistant: return "assistant";
    case Chat::Role::system: return "system";
    case Chat::Role::tool: return "tool";
    }
    return "user";
}

std::optional<Chat::Role> chatRole(std::string_view raw) {
    // Searches through rawValue, so the spellings live in one place. A new role must also be added
    // to this list, or its raw value would not be recognised.
    for (auto role : {Chat::Role::user, Chat::Role::assistant, Chat::Role::system, Chat::Role::tool})
        if (rawValue(role) == raw) return role;
    return std::nullopt;
}

// A default-constructed attachment already holds an empty call list, the first alternative of the
// variant, so an attachment is in the calls case until a Result is stored.
Chat::ToolAttachment Chat::ToolAttachment::calls(std::vector<ToolCall> calls) {
    ToolAttachment attachment;
    attachment.storage_ = std::move(calls);
    return attachment;
}

Chat::ToolAttachment Chat::ToolAttachment::result(std::optional<std::string> id, std::optional<std::string> name) {
    ToolAttachment attachment;
    attachment.storage_ = Result{std::move(id), std::move(name)};
    return attachment;
}

const std::optional<std::string>& Chat::ToolAttachment::resultID() const {
    // The function returns a reference, so the calls case needs an object that outlives the call.
    // For a result the reference points into this attachment and is valid only as long as it is.
    // An absent value can mean either a calls attachment or a result without an id; isResult tells
    // them apart.
    static const std::optional<std::string> none;
    const auto* r = std::get_if<Result>(&storage_);
    return r ? r->id : none;
}

const std::optional<std::string>& Chat::ToolAttachment::resultName() const {
    static const std::optional<std::string> none;
    const auto* r = std::get_if<Result>(&storage_);
    return r ? r->name : none;
}

// Leaves the two reasoning fields absent; a caller that needs them sets them afterwards.
Chat::Message::Message(Role role, std::string content, std::vector<UserInputImage> images,
                       std::vector<UserInputVideo> videos, std::vector<UserInputAudio> audios,
                       std::optional<ToolAttachment> tool)
    : role(role), content(std::move(content)), images(std::move(images)), videos(std::move(videos)),
      audios(std::move(audios)), tool(std::move(tool)) {}

Chat::Message Chat::Message::system(std::string content, std::vector<UserInputImage> images,
                                    std::vector<UserInputVideo> videos) {
    return Message(Role::system, std::move(content), std::move(images), std::move(videos));
}

Chat::Message Chat::Message::user(std::string content, std::vector<UserInputImage> images,
                                  std::vector<UserInputVideo> videos, std::vector<UserInputAudio> audios) {
    return Message(Role::user, std::move(content), std::move(images), std::move(videos), std::move(audios));
}

Chat::Message Chat::Message::assistant(std::string content, std::vector<UserInputImage> images,
                                       std::vector<UserInputVideo> videos,
                                       std::optional<std::vector<ToolCall>> toolCalls) {
    std::optional<ToolAttachment> tool;
    if (toolCalls) tool = ToolAttachment::calls(std::move(*toolCalls));
    return Message(Role::assistant, std::move(content), std::move(images), std::move(videos), {}, std::move(tool));
}

Chat::Message Chat::Message::toolResult(std::string content, std::optional<std::string> id, std::optional<std::string> name) {
    std::optional<ToolAttachment> attachment;
    if (id || name) attachment = ToolAttachment::result(std::move(id), std::move(name));
    return Message(Role::tool, std::move(content), {}, {}, {}, std::move(attachment));
}

// MARK: - Images

const std::set<char32_t>& UserInputImage::markerCharacters() {
    static const std::set<char32_t> set{U'<', U'>', U'|', U'[', U']'};
    return set;
}

// Walks the label by UTF-8 code point, not by byte, and stops at the first match: "a|b]" gives
// '|'. An absent label and one with no marker both give nullopt.
std::optional<char32_t> UserInputImage::labelMarkerCharacter() const {
    if (!label) return std::nullopt;
    const auto& text = *label;
    std::size_t pos = 0;
    while (pos < text.size()) {
        utf8proc_int32_t scalar;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                  static_cast<utf8proc_ssize_t>(text.size() - pos), &scalar);
        // Invalid UTF-8 is stepped over one byte at a time. This keeps the loop moving, and a
        // marker right after a broken sequence is still found.
        if (n <= 0) {
            ++pos;
            continue;
        }
        if (markerCharacters().count(static_cast<char32_t>(scalar))) return static_cast<char32_t>(scalar);
        pos += static_cast<std::size_t>(n);
    }
    return std::nullopt;
}

std::string UserInputImage::promptText(std::string_view label) {
    std::string out = "[";
    out.append(label);
    out.push_back(']');
    return out;
}

namespace {

std::string shapeText(const tensor::Shape& shape) {
    std::string out = "[";
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(shape[i]);
    }
    return out + "]";
}

// Accepts three dimensions with 3 or 4 channels, either first or last, and yields four bytes per
// pixel. The steps depend on their order: scaling comes before rounding, and the alpha channel is
// added once the values are bytes.
Bitmap arrayToBitmap(tensor::Array array) {
    if (array.ndim() != 3) throw UserInputError::arrayError("array must have 3 dimensions: " + std::to_string(array.ndim()));
    // Must come before the maximum is taken, since an empty array has none.
    if (array.size() == 0) throw UserInputError::arrayError("array must not be empty");
    // The largest value decides the scale for the whole array: at most 1 means a 0...1 range, so
    // 0.5 becomes 127.5 and is later rounded to 128. With a maximum of 200 the values are taken as
    // 0...255 already.
    if (tensor::max(array).item<float>() <= 1.0f) array = tensor::multiply(array, tensor::Array(255));
    // A leading dimension of 3 or 4 is taken as the channels: {3, 480, 640} becomes {480, 640, 3}.
    // Such an array then passes the channel check below, so the shape in that error is the one the
    // caller passed.
    if (array.shape(0) == 3 || array.shape(0) == 4) array = tensor::transpose(array, {1, 2, 0});
    const auto channels = array.shape(2);
    if (channels != 3 && channels != 4)
        throw UserInputError::arrayError("channel dimension must be last and 3/4: " + shapeText(array.shape()));
    // Pixels are bytes: values are rounded and clamped to 0...255 before they are read out, so a
    // float array gives the image its values describe.
    array = tensor::asType(tensor::clip(tensor::round(tensor::asType(array, tensor::float32)), tensor::Array(0.0f),
                                        tensor::Array(255.0f)),
                           tensor::uint8);
    // Adds one element of 255 after the third channel, making RGB pixels opaque RGBA. A
    // four-channel array keeps its own alpha.
    if (channels == 3)
        array = tensor::pad(array, std::vector<int>{2}, tensor::Shape{0}, tensor::Shape{1}, tensor::Array(255, tensor::uint8));
    Bitmap out;
    out.height = array.shape(0);
    out.width = array.shape(1);
    out.rgba = array.toVector<std::uint8_t>();
    return out;
}

} // namespace

Bitmap UserInputImage::asBitmap() const {
    if (auto b = std::get_if<Bitmap>(&source)) return *b;
    // A photo is read upright by its EXIF orientation, as the published models' image loaders
    // read it, before any processor measures or resizes it.
    if (auto p = std::get_if<std::filesystem::path>(&source)) return Bitmap::loadUpright(*p);
    // Only the array alternative is left here.
    return arrayToBitmap(std::get<tensor::Array>(source));
}

// Wraps a path without opening the file; decoding starts when frames() is called on the asset.
VideoAsset UserInputVideo::asVideoAsset() const {
    if (auto a = std::get_if<VideoAsset>(&source)) return *a;
    if (auto p = std::get_if<std::filesystem::path>(&source)) return VideoAsset{*p};
    throw UserInputError::notImplemented();
}

// Rate, channel count and limits apply only to a file. The decoded result is one flat dimension,
// so 3 sample frames in 2 channels give the shape {6}.
tensor::Array UserInputAudio::asArray(const UserInputAudioProcessing& processing, const AudioDecodingLimits& limits) const {
    if (auto a = std::get_if<tensor::Array>(&source)) return *a;
    const auto& path = std::get<std::filesystem::path>(source);
    auto samples = decodeAudioFile(path, processing.sampleRate, processing.channels, limits);
    auto count = static_cast<std::int64_t>(samples.size());
    return tensor::Array(samples, tensor::Shape{count}, tensor::float32);
}

// MARK: - Processing

std::optional<std::int64_t> UserInputVideoProcessing::targetFrames() const {
    if (sampling && sampling->kind == SamplingMethod::Kind::targetFrames) return sampling->frames;
    return std::nullopt;
}

// Both setters share one slot, so setting a frame count drops a rate. Clearing affects only its
// own kind: with a rate of 2.0 stored, setTargetFrames(nullopt) leaves it in place.
void UserInputVideoProcessing::setTargetFrames(std::optional<std::int64_t> frames) {
    if (frames) sampling = SamplingMethod{SamplingMethod::Kind::targetFrames, *frames, 0};
    else if (targetFrames()) sampling.reset();
}

std::optional<double> UserInputVideoProcessing::targetFramesPerSecond() const {
    if (sampling && sampling->kind == SamplingMethod::Kind::framesPerSecond) return sampling->rate;
    return std::nullopt;
}

void UserInputVideoProcessing::setTargetFramesPerSecond(std::optional<double> rate) {
    if (rate) sampling = SamplingMethod{SamplingMethod::Kind::framesPerSecond, 0, *rate};
    else if (targetFramesPerSecond()) sampling.reset();
}

// MARK: - UserInput

std::string UserInput::Prompt::description() const {
    std::string out;
    switch (kind) {
    case Kind::text: return text;
    case Kind::messages:
        for (std::size_t i = 0; i < messages.size(); ++i) {
            if (i) out += "\n";
            // With its default settings, dump throws if a string in the message is not valid
            // UTF-8.
            out += messages[i].dump();
        }
        return out;
    case Kind::chat:
        for (std::size_t i = 0; i < chat.size(); ++i) {
            if (i) out += "\n";
            // Only the text of each message is written; roles, media and tool attachments are left
            // out.
            out += chat[i].content;
        }
        return out;
    }
    return out;
}

// The media lists are copied into the members first because the body then moves the parameters
// into the message. The prompt kind is therefore chat, not text, and processing keeps its
// defaults.
UserInput::UserInput(std::string prompt, std::vector<Image> imgs, std::vector<Video> vids, std::vector<Audio> auds,
                     std::optional<std::vector<ToolSpec>> t, std::optional<nlohmann::json> ctx)
    : images(imgs), videos(vids), audios(auds), tools(std::move(t)), additionalContext(std::move(ctx)) {
    prompt_ = Prompt::fromChat({Chat::Message::user(std::move(prompt), std::move(imgs), std::move(vids), std::move(auds))});
}

UserInput::UserInput(Prompt prompt, std::vector<Image> imgs, std::vector<Video> vids, std::vector<Audio> auds,
                     Processing p, std::optional<std::vector<ToolSpec>> t, std::optional<nlohmann::json> ctx)
    : images(std::move(imgs)), videos(std::move(vids)), audios(std::move(auds)), tools(std::move(t)),
      additionalContext(std::move(ctx)), processing(std::move(p)) {
    // Runs after the members are initialised, so for a chat prompt the lists passed in are
    // replaced by those of the messages. For text and messages prompts they stay.
    setPrompt(std::move(prompt));
}

UserInput UserInput::fromMessages(std::vector<nlohmann::json> messages, std::vector<Image> imgs, std::vector<Video> vids,
                                  std::vector<Audio> auds, std::optional<std::vector<ToolSpec>> t,
                                  std::optional<nlohmann::json> ctx) {
    return UserInput(Prompt::fromMessages(std::move(messages)), std::move(imgs), std::move(vids), std::move(auds), {},
                     std::move(t), std::move(ctx));
}

UserInput UserInput::fromChat(std::vector<Chat::Message> chat, Processing p, std::optional<std::vector<ToolSpec>> t,
                              std::optional<nlohmann::json> ctx) {
    // The empty lists are filled from the messages by the constructor's setPrompt call.
    return UserInput(Prompt::fromChat(std::move(chat)), {}, {}, {}, std::move(p), std::move(t), std::move(ctx));
}

// Switching to a text or messages prompt leaves the current media lists untouched, even those
// gathered from an earlier chat.
void UserInput::setPrompt(Prompt prompt) {
    prompt_ = std::move(prompt);
    if (prompt_.kind == Prompt::Kind::chat) gatherMedia();
}

// Keeps message order, and the order within each message. Anything put directly into the public
// lists is lost here, so media for a chat must be attached to its messages.
void UserInput::gatherMedia() {
    images.clear();
    videos.clear();
    audios.clear();
    for (const auto& m : prompt_.chat) {
        images.insert(images.end(), m.images.begin(), m.images.end());
        videos.insert(videos.end(), m.videos.begin(), m.videos.end());
        audios.insert(audios.end(), m.audios.begin(), m.audios.end());
    }
}

UserInput UserInput::removingSpecialTokenLabels(const Tokenizer& tokenizer) const {
    UserInput copy = *this;
    // Labels are examined only in chat messages; other kinds return an unchanged copy.
    if (prompt_.kind != Prompt::Kind::chat) return copy;
    Prompt prompt = prompt_;
    for (auto& m : prompt.chat) {
        for (auto& image : m.images) {
            if (!image.label) continue;
            auto names = tokenizer.specialTokenNames(*image.label);
            // An absent result keeps the label. A present but empty list still removes it, and the
            // warning then uses the general wording.
            if (!names) continue;
            std::string what = "a special token";
            if (!names->empty()) {
                what.clear();
                for (std::size_t i = 0; i < names->size(); ++i) what += (i ? ", " : "") + (*names)[i];
            }
            log::warning("MessageContent", "Leaving an image name out of the prompt, because this model's tokenizer reads it as " + what);
            // Only the name goes; the image stays in its message.
            image.label.reset();
        }
    }
    // Going through setPrompt gathers the media again, so the copy's image list loses the same
    // labels as its messages.
    copy.setPrompt(std::move(prompt));
    return copy;
}

} // namespace pellucor
