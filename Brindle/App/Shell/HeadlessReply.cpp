#include "App/Shell/HeadlessReply.h"

#include "App/ChatController.h"
#include "App/DirectoryModelStore.h"
#include "Engine/PromptBuilder.h"
#include "Engine/PromptPresets.h"
#include "Engine/StreamedMoERuntimeSettings.h"
#include "Engine/UserDefaults.h"

#include <exception>

namespace brindle {

int HeadlessReply::run(const std::filesystem::path& folder, const std::string& prompt, const MakeEngines& makeEngines,
                       std::FILE* out, std::FILE* err) {
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(folder, ec);
    if (auto why = DirectoryModelStore::validationError(ec ? folder : absolute)) {
        std::fprintf(err, "brindle: %s cannot be opened as a model: %s\n", folder.c_str(), why->c_str());
        return 1;
    }
    auto store = std::make_shared<DirectoryModelStore>(ec ? folder : absolute);
    auto local = store->localModel();
    auto model = local ? store->resolve(local->id) : std::nullopt;
    if (!model) {
        std::fprintf(err, "brindle: %s cannot be opened as a model\n", folder.c_str());
        return 1;
    }
    auto defaults = std::make_shared<InMemoryUserDefaults>();
    const auto makers = makeEngines(store, defaults);
    const bool streamed = model->model.backend == CatalogModel::Backend::streamedMoE;
    if (streamed ? !makers.streamed : !makers.inMemory) {
        std::fprintf(err, "brindle: this build has no engine for %s\n", folder.c_str());
        return 1;
    }
    try {
        // Made as the window makes them: an SSD-streamed folder by the streamed engine, with the
        // runtime settings; the in-memory engine gets them only for a model whose experts stream.
        EngineRuntime::EnginePtr engine;
        if (streamed) {
            engine = makers.streamed(*model, model->location.value_or(ec ? folder : absolute),
                                     StreamedMoERuntimeSettings::current(*defaults));
        } else {
            std::optional<StreamedMoERuntimeSettings> settings;
            if (model->model.backend == CatalogModel::Backend::mlxStreamed)
                settings = StreamedMoERuntimeSettings::current(*defaults);
            engine = makers.inMemory(*model, settings);
        }
        if (!engine) throw EngineError::unavailable("No engine runs this model.");
        engine->load([](double) {});
        // A prompt over what the model takes in loses its end, as in the window, and says so:
        // read whole, the model would run past its context and answer with noise.
        // An SSD-streamed model takes in what its run-time settings give it, as its engine cuts by.
        auto message = EngineMessage::user(prompt);
        const std::int64_t context = CatalogModel::isSSDStreamed(model->model.backend)
                                         ? StreamedMoERuntimeSettings::current(*defaults).contextTokens
                                         : model->model.ctxTokens;
        if (context > 0)
            if (const auto leftOut = PromptBuilder::fitNewest(message, context); leftOut > 0)
                std::fprintf(err, "brindle: %s\n",
                             ChatController::contextCutSentence(model->model.displayName, context, leftOut).c_str());
        // The system prompt the window sends with its default preset.
        const PromptPresets presets(*defaults);
        auto events = engine->stream({std::move(message)},
                                     PromptBuilder::systemPrompt(presets.effectiveText(presets.selected())),
                                     ChatController::defaultTemperature, pellucor::Uuid::random());
        bool completed = false;
        while (auto event = events.next()) {
            if (auto* delta = event->as<EngineEvent::Delta>()) {
                std::fwrite(delta->text.data(), 1, delta->text.size(), out);
                std::fflush(out);
            } else if (auto* done = event->as<EngineEvent::Completed>()) {
                completed = true;
                if (done->tokensPerSecond) std::fprintf(err, "[%.1f tokens/s]\n", *done->tokensPerSecond);
            }
        }
        std::fputc('\n', out);
        std::fflush(out);
        engine->unload();
        if (!completed) {
            std::fprintf(err, "brindle: the reply ended before the model finished\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(err, "brindle: %s\n", e.what());
        return 1;
    }
}

} // namespace brindle
