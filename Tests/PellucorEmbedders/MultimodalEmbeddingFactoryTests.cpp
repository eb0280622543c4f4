/*
 * Loads small model folders through MultimodalEmbeddingFactory and checks the vectors or the
 * errors that come back. A folder written by writeModelFolder and a core built by randomCore hold
 * the same weights when configuration and seed agree, and both default to seed 7, so a core made
 * in memory serves as the reference for a loaded model. The failure tests start from a folder with
 * valid weights and swap only config.json, so an error can be traced to that one file.
 * WordTokenizerLoader ignores its path, so the folders need no tokenizer files.
 */
#include "EmbeddingTestSupport.h"

#include "PellucorVLM/Embeddings/EmbeddingGemma2Embedding.h"
#include "PellucorVLM/Embeddings/MultimodalEmbeddingFactory.h"

#include "PellucorCommon/Loading/DecodingError.h"
#include "PellucorCommon/Loading/ModelFactoryError.h"

#include "Tensor/nn/Quantize.h"

#include <gtest/gtest.h>

namespace pellucor::testing {
namespace {

// Only ModelFactoryError is caught, so another exception type escapes and fails the calling test.
// The value returned when nothing was thrown is one that no caller expects.
ModelFactoryError::Case factoryError(const std::filesystem::path& dir) {
  try {
    MultimodalEmbeddingFactory::load(dir.string(), WordTokenizerLoader());
  } catch (const ModelFactoryError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "nothing thrown";
  return ModelFactoryError::Case::noModelFactoryAvailable;
}

TEST(MultimodalEmbeddingFactory, LoadsAFolderByItsModelType) {
  for (const char* type : {"embedding_gemma2", "embedding_gemma2_text"}) {
    nlohmann::json config = tinyConfig();
    config["model_type"] = type;
    const auto dir = writeModelFolder(type, config);
    auto model = MultimodalEmbeddingFactory::load(dir.string(), WordTokenizerLoader());
    ASSERT_TRUE(std::dynamic_pointer_cast<EmbeddingGemma2Embedding>(model)) << type;
    // tinyConfig() leaves out the vision and audio sections by default, so text is the only
    // modality to report.
    EXPECT_EQ(model->supportedModalities(), std::set<EmbeddingModality>{EmbeddingModality::text});
    const auto vectors = model->embed({EmbeddingInput::text("hello world"), EmbeddingInput::text("a")}, EmbeddingTask::searchQuery);
    ASSERT_EQ(vectors.size(), 2u);
    // 48 is embedding_dim, not the hidden size of 32, so the output projection must have run.
    EXPECT_EQ(vectors[0].size(), 48u);
    // The dot product of a vector with itself is its squared length, so this checks normalisation.
    EXPECT_NEAR(dot(vectors[0], vectors[0]), 1.0f, 1e-5f);
    // The memory report counts the core's float32 parameters.
    const ModelMemory memory = std::dynamic_pointer_cast<EmbeddingGemma2Embedding>(model)->memory();
    int64_t parameters = 0;
    // size() counts elements, and each float32 element takes 4 bytes.
    for (const auto& [key, value] : randomCore(config)->parameters()) parameters += value.size();
    EXPECT_EQ(memory.model, parameters * 4);

    // The published checkpoint loads into the same weights as the core it was made from.
    auto reference = std::make_shared<EmbeddingGemma2Embedding>(randomCore(config), std::make_shared<WordTokenizer>(), "");
    // The folder stores the text weights under "model." instead of "language_model.", so a key
    // mapped wrongly on loading would show up here as a different vector.
    EXPECT_LT(maxDifference(vectors[0], reference->embed(EmbeddingInput::text("hello world"), EmbeddingTask::searchQuery,
                                                         std::nullopt)),
              1e-5f);
  }
}

TEST(MultimodalEmbeddingFactory, AcceptsJson5AndReportsConfigurationProblems) {
  const auto dir = writeModelFolder("json5", tinyConfig());
  std::string text = tinyConfig().dump();
  // Position 1 is just after the opening brace; the newline ends the comment before the first key.
  text.insert(1, "// written by hand\n");
  // The last character is the closing brace, so this leaves a trailing comma in front of it.
  text.insert(text.size() - 1, ",");
  writeText(dir / "config.json", text);
  EXPECT_NO_THROW(MultimodalEmbeddingFactory::load(dir.string(), WordTokenizerLoader()));

  writeText(dir / "config.json", R"({"model_type": "llama"})");
  EXPECT_EQ(factoryError(dir), ModelFactoryError::Case::unsupportedModelType);
  // With no model_type at all the failure counts as a decoding problem, not as an unsupported
  // type.
  writeText(dir / "config.json", R"({"hidden_size": 4})");
  EXPECT_EQ(factoryError(dir), ModelFactoryError::Case::configurationDecodingError);
  std::filesystem::remove(dir / "config.json");
  try {
    MultimodalEmbeddingFactory::load(dir.string(), WordTokenizerLoader());
    ADD_FAILURE() << "nothing thrown";
  } catch (const ModelFactoryError& e) {
    EXPECT_EQ(e.kind(), ModelFactoryError::Case::configurationFileError);
    EXPECT_EQ(e.fileName(), "config.json");
  }
}

TEST(MultimodalEmbeddingFactory, RefusedCheckpointsNeverYieldAModel) {
  // A configuration the model refuses, and weights that do not fit, fail the load.
  nlohmann::json config = tinyConfig();
  const auto dir = writeModelFolder("refused", config);
  // The type is known but the value is refused by the model's own configuration, so a
  // DecodingError arrives rather than a ModelFactoryError.
  config["text_config"]["sliding_window"] = 0;
  writeText(dir / "config.json", config.dump());
  EXPECT_THROW(MultimodalEmbeddingFactory::load(dir.string(), WordTokenizerLoader()), DecodingError);

  nlohmann::json wider = tinyConfig();
  // The stored feed-forward weights were made for a width of 48 and cannot fill layers of 64.
  wider["text_config"]["intermediate_size"] = 64;
  writeText(dir / "config.json", wider.dump());
  EXPECT_ANY_THROW(MultimodalEmbeddingFactory::load(dir.string(), WordTokenizerLoader()));
}

TEST(MultimodalEmbeddingFactory, QuantizedCheckpointStaysCloseToFloat) {
  const nlohmann::json config = tinyConfig();
  auto reference = randomCore(config);
  const auto expected = EmbeddingGemma2Embedding(reference, std::make_shared<WordTokenizer>(), "")
                            .embed(EmbeddingInput::text("quantized weights read back"), EmbeddingTask::none, std::nullopt);
  for (int bits : {8, 4}) {
    auto quantized = randomCore(config);
    quantized->update(reference->parameters());
    tensor::nn::quantize(*quantized, 32, bits);
    const auto dir = scratchFolder("q" + std::to_string(bits));
    nlohmann::json withQuantization = config;
    // Group size and bits must repeat those given to quantize above, because the loader learns the
    // layout of the packed weights from here.
    withQuantization["quantization"] = {{"group_size", 32}, {"bits", bits}};
    writeText(dir / "config.json", withQuantization.dump());
    tensor::saveSafetensors((dir / "model.safetensors").string(), quantized->parameters());
    auto model = MultimodalEmbeddingFactory::load(dir.string(), WordTokenizerLoader());
    const auto vector = model->embed({EmbeddingInput::text("quantized weights read back")}, EmbeddingTask::none).front();
    // For unit vectors the dot product is the cosine similarity; 4 bits round more coarsely than
    // 8, hence the lower bound.
    EXPECT_GT(dot(vector, expected), bits == 8 ? 0.999f : 0.95f) << bits << " bits";
  }
}

TEST(MultimodalEmbeddingRegistry, Catalogue) {
  auto& factory = MultimodalEmbeddingFactory::shared();
  EXPECT_TRUE(factory.contains("mlx-community/embeddinggemma-2-bf16"));
  EXPECT_FALSE(factory.contains("mlx-community/embeddinggemma-300m"));
  // std::get throws if the id is not a repository id, so this also checks which kind of id the
  // catalogue holds.
  EXPECT_EQ(std::get<RepositoryId>(factory.configuration("mlx-community/embeddinggemma-2-bf16").id).revision, "main");
  EXPECT_TRUE(MultimodalEmbeddingTypeRegistry::shared().contains("embedding_gemma2_text"));
}

} // namespace
} // namespace pellucor::testing
