/*
 * Turns a request's prompt into template message maps and passes the result on to a wrapped
 * processor. The request overload picks a path by prompt kind, the list overload calls the
 * single-message one for each entry, and that one adds reasoning and tool keys to role and
 * content. Since these calls are virtual, a family that overrides only the single-message overload
 * still changes how whole chats render.
 */
#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include "PellucorCommon/UserInput/UserInputError.h"
#include "PellucorCommon/Utilities/Logger.h"

namespace pellucor {

std::vector<nlohmann::json> MessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
    std::vector<nlohmann::json> out;
    out.reserve(messages.size());
    for (const auto& m : messages) out.push_back(generate(m));
    return out;
}

nlohmann::json MessageGenerator::generate(const Chat::Message& message) const {
    nlohmann::json map{{"role", std::string(rawValue(message.role))}, {"content", message.content}};
    addReasoning(map, message);
    addToolMetadata(map, message);
    return map;
}

void MessageGenerator::addReasoning(nlohmann::json& map, const Chat::Message& message) {
    // Tests presence, not emptiness, so a template can tell empty reasoning from none.
    if (message.reasoning) map["reasoning_content"] = *message.reasoning;
}

void MessageGenerator::addToolMetadata(nlohmann::json& map, const Chat::Message& message) {
    if (!message.tool) return;
    if (const auto* calls = message.tool->calls()) {
        // Starting from an explicit array makes an empty call list render as [] instead of null.
        nlohmann::json list = nlohmann::json::array();
        for (const auto& call : *calls) {
            nlohmann::json entry{{"type", "function"},
                                 {"function", {{"name", call.function.name},
                                               {"arguments", nlohmann::json(call.function.argumentsObject())}}}};
            // Without an id the key is absent, not null.
            if (call.id) entry["id"] = *call.id;
            list.push_back(std::move(entry));
        }
        map["tool_calls"] = std::move(list);
        return;
    }
    if (message.tool->resultID()) map["tool_call_id"] = *message.tool->resultID();
    if (message.tool->resultName()) map["name"] = *message.tool->resultName();
}

std::vector<nlohmann::json> MessageGenerator::contentParts(const Chat::Message& message, MessageContentLayout layout) {
    std::vector<nlohmann::json> text;
    const auto* calls = message.tool ? message.tool->calls() : nullptr;
    // An assistant turn that holds nothing but tool calls gets no text part. Other messages with
    // empty content still get one empty text part.
    const bool onlyCalls = message.content.empty() && message.role == Chat::Role::assistant && calls && !calls->empty();
    if (!onlyCalls) text.push_back(nlohmann::json{{"type", "text"}, {"text", message.content}});

    std::vector<nlohmann::json> images;
    for (const auto& image : message.images) {
        if (image.label) {
            if (auto marker = image.labelMarkerCharacter()) {
                // Every marker character is ASCII.
                const std::string character(1, static_cast<char>(*marker));
                log::warning("MessageContent", "Leaving an image name out of the prompt: it holds `" + character +
                                                   "`, which vision models build their image placeholders from");
            } else {
                images.push_back(nlohmann::json{{"type", "text"}, {"text", UserInputImage::promptText(*image.label)}});
            }
        }
        // Added even when the label was dropped, so the image parts match message.images in number
        // and order. Two images, the first labelled "cat", give the text "[cat]", image, image.
        images.push_back(nlohmann::json{{"type", "image"}});
    }

    std::vector<nlohmann::json> parts;
    auto append = [&parts](const std::vector<nlohmann::json>& more) { parts.insert(parts.end(), more.begin(), more.end()); };
    // Only the first layout emits video parts; the other two ignore message.videos.
    switch (layout) {
    case MessageContentLayout::imagesThenVideosThenText:
        append(images);
        for (std::size_t i = 0; i < message.videos.size(); ++i) parts.push_back(nlohmann::json{{"type", "video"}});
        append(text);
        break;
    case MessageContentLayout::imagesThenText:
        append(images);
        append(text);
        break;
    case MessageContentLayout::textThenImages:
        append(text);
        append(images);
        break;
    }
    return parts;
}

std::vector<nlohmann::json> MessageGenerator::generate(const UserInput& input) const {
    const auto& p = input.prompt();
    switch (p.kind) {
    case UserInput::Prompt::Kind::text: return generate(std::vector<Chat::Message>{Chat::Message::user(p.text)});
    // These maps are already in template form, so no reasoning or tool keys are added.
    case UserInput::Prompt::Kind::messages: return p.messages;
    case UserInput::Prompt::Kind::chat: return generate(p.chat);
    }
    return {};
}

LMInput MessageGeneratorUserInputProcessor::prepare(const UserInput& input) const {
    // Screening comes before rendering, because labels become prompt text in a generator that uses
    // contentParts. Without a tokenizer the input goes on unscreened.
    UserInput screened = tokenizer_ ? input.removingSpecialTokenLabels(*tokenizer_) : input;
    UserInput rendered = screened;
    // The media lists stay those of the screened request.
    auto images = screened.images;
    auto videos = screened.videos;
    auto audios = screened.audios;
    // The prompt is replaced first and the media lists are assigned afterwards, so the saved lists
    // hold whatever setPrompt does to them.
    rendered.setPrompt(UserInput::Prompt::fromMessages(messageGenerator_->generate(screened)));
    rendered.images = std::move(images);
    rendered.videos = std::move(videos);
    rendered.audios = std::move(audios);
    return processor_->prepare(rendered);
}

LMInput StandInUserInputProcessor::prepare(const UserInput&) const { throw UserInputError::notImplemented(); }

} // namespace pellucor
