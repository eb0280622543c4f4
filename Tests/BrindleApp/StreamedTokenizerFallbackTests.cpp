/*
 * Serves a small tokenizer repository from a loopback hub, installs the fallback loader with a
 * client pointed at it, then loads a tokenizer for an empty model folder. What comes back must
 * match the served vocabulary, and the hub's request log shows which files were fetched.
 */
#ifdef BRINDLE_WITH_QT
// A streamed model folder without tokenizer files takes the engine's hub tokenizer, fetched
// through the app's hub client into its cache.
#include "App/Shell/EngineMakers.h"
#include "Hub/HubClient.h"
#include "LoopbackHub.h"
#include "Skerrow/Tokenization/SkTokenizer.h"

#include "../Skerrow/GenerationFixture.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(StreamedTokenizerFallback, AFolderWithoutTokenizerFetchesTheEnginesFromTheHub) {
    skerrow::testing::LoopbackHub hub;
    const auto vocab = skerrow::testing::gemmaVocab();
    hub.setRepository(skerrow::SkTokenizer::modelID, std::string(40, 'b'),
                      {{"tokenizer.json", {vocab.tokenizerJson(), "", 0, false}},
                       {"tokenizer_config.json", {vocab.configJson, "", 0, false}},
                       {"README.md", {"not fetched", "", 0, false}}});
    const auto root = std::filesystem::path(BRINDLE_BINARY_DIR) / "streamed-tokenizer-fallback";
    std::filesystem::remove_all(root);
    // Left empty on purpose, so the dialect and bosID checked below can't come from the folder.
    std::filesystem::create_directories(root / "model");
    hub::HubClient::Options options;
    options.endpoint = hub.baseURL();
    options.cacheDirectory = root / "hub";
    brindle::installStreamedTokenizerFallback(std::make_shared<hub::HubClient>(options));

    const skerrow::SkTokenizer tokenizer = skerrow::SkTokenizer::load(root / "model", {});
    EXPECT_EQ(tokenizer.dialect, skerrow::ChatDialect::gemma);
    EXPECT_EQ(tokenizer.bosID, vocab.id("<bos>"));
    bool fetchedReadme = false;
    for (const auto& request : hub.requests())
        if (request.path.find("README.md") != std::string::npos && request.method == "GET") fetchedReadme = true;
    EXPECT_FALSE(fetchedReadme) << "only the tokenizer's files are fetched";
    // The loader is static state: an empty one keeps later tests in this process from using a
    // client whose hub is gone.
    skerrow::SkTokenizer::setPretrainedLoader({});
    std::filesystem::remove_all(root);
}

} // namespace
#endif // BRINDLE_WITH_QT
