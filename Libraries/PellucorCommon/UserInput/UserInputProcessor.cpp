#include "PellucorCommon/UserInput/UserInputProcessor.h"

#include "PellucorCommon/UserInput/UserInputError.h"

namespace pellucor {

std::vector<nlohmann::json> MessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
    std::vector<nlohmann::json> out;
    for (const auto& m : messages) {
        nlohmann::json j{{"role", std::string(rawValue(m.role))}, {"content", m.content}};
        if (m.reasoning) j["reasoning_content"] = *m.reasoning;
        if (m.tool) {
            if (!m.tool->toolCalls.empty()) j["tool_calls"] = m.tool->toolCalls;
            if (m.tool->toolCallID) j["tool_call_id"] = *m.tool->toolCallID;
            if (m.tool->name) j["name"] = *m.tool->name;
        }
        out.push_back(std::move(j));
    }
    return out;
}

std::vector<nlohmann::json> MessageGenerator::generate(const UserInput& input) const {
    const auto& p = input.prompt();
    switch (p.kind) {
    case UserInput::Prompt::Kind::text: return {nlohmann::json{{"role", "user"}, {"content", p.text}}};
    case UserInput::Prompt::Kind::messages: return p.messages;
    case UserInput::Prompt::Kind::chat: return generate(p.chat);
    }
    return {};
}

LMInput MessageGeneratorUserInputProcessor::prepare(const UserInput& input) const {
    UserInput screened = tokenizer_ ? input.removingSpecialTokenLabels(*tokenizer_) : input;
    UserInput rendered = screened;
    // The media lists stay those of the screened request.
    auto images = screened.images;
    auto videos = screened.videos;
    auto audios = screened.audios;
    rendered.setPrompt(UserInput::Prompt::fromMessages(messageGenerator_->generate(screened)));
    rendered.images = std::move(images);
    rendered.videos = std::move(videos);
    rendered.audios = std::move(audios);
    return processor_->prepare(rendered);
}

LMInput StandInUserInputProcessor::prepare(const UserInput&) const { throw UserInputError::notImplemented(); }

} // namespace pellucor
