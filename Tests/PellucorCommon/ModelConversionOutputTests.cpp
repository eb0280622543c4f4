/*
 * Checks the file side of a model conversion: claiming an output directory, copying side files,
 * splitting weights into shards, and rewriting the configuration. Preparation leaves a marker that
 * later permits overwriting, so it has to run before anything else is put in the directory. Saved
 * shards are read back through the normal weight lookup and loader, which ties the written layout
 * to what loading expects.
 */
#include "PellucorCommon/Loading/BaseConfiguration.h"
#include "PellucorCommon/Loading/ConcurrentCheckpointLoader.h"
#include "PellucorCommon/Extensions/Json5.h"
#include "PellucorCommon/Loading/ModelConversionOutput.h"
#include "PellucorCommon/Loading/WeightFiles.h"
#include "LoadFixtures.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace loadfixtures;
namespace fs = std::filesystem;

TEST(ModelConversionOutput, OverwriteRemovesOnlyOurOwnOutput) {
  auto root = scratchDirectory("conversion-prepare");
  auto out = root / "out";
  prepareOutputDirectoryForModelConversion(out.string(), false);
  // The marker identifies the directory as conversion output, and the overwrite below depends on
  // it.
  EXPECT_TRUE(fs::exists(out / modelConversionOutputMarker));
  writeText(out / "model.safetensors", "old");
  // Without the overwrite flag even a directory carrying the marker is refused.
  EXPECT_THROW(prepareOutputDirectoryForModelConversion(out.string(), false), ModelConversionError);
  prepareOutputDirectoryForModelConversion(out.string(), true); // ours: replaced
  EXPECT_FALSE(fs::exists(out / "model.safetensors"));

  auto empty = root / "empty";
  fs::create_directories(empty);
  // An empty directory has nothing to lose, so it is accepted without a marker.
  EXPECT_NO_THROW(prepareOutputDirectoryForModelConversion(empty.string(), true));

  auto user = root / "documents";
  fs::create_directories(user);
  writeText(user / "thesis.tex", "precious");
  try {
    // The overwrite flag alone is not enough: this directory has content and no marker, so it must
    // be refused with its file intact.
    prepareOutputDirectoryForModelConversion(user.string(), true);
    FAIL();
  } catch (const ModelConversionError& e) {
    EXPECT_EQ(e.kind(), ModelConversionError::Kind::unsafeOverwrite);
  }
  EXPECT_TRUE(fs::exists(user / "thesis.tex"));
  writeText(root / "file", "x");
  // A plain file at the output path is refused too, and must survive the attempt.
  EXPECT_THROW(prepareOutputDirectoryForModelConversion((root / "file").string(), true), ModelConversionError);
  EXPECT_TRUE(fs::exists(root / "file"));
}

TEST(ModelConversionOutput, ShardsIndexConfigAndSidecars) {
  auto arrayOf = [](int n) { return tensor::Array(std::vector<float>(n, 1.0f), {n}); }; // 4n bytes
  NamedArrays arrays{{"a", arrayOf(4)}, {"b", arrayOf(4)}, {"c", arrayOf(16)}, {"d", arrayOf(2)}};
  auto sizes = [](const std::vector<NamedArrays>& shards) {
    std::vector<size_t> out;
    for (const auto& s : shards) out.push_back(s.size());
    return out;
  };
  // The arrays take 16, 16, 64 and 8 bytes. With a limit of 32, a and b fill the first shard
  // exactly, c is over the limit and gets a shard to itself, and d opens the third. An array is
  // not split to meet the limit.
  EXPECT_EQ(sizes(makeModelConversionShards(arrays, 32)), (std::vector<size_t>{2, 1, 1}));
  EXPECT_EQ(sizes(makeModelConversionShards(arrays, 1000)), (std::vector<size_t>{4}));
  EXPECT_TRUE(makeModelConversionShards({}, 10).empty());
  // A limit of zero is an error, not a request for unlimited shards.
  EXPECT_THROW(makeModelConversionShards(arrays, 0), ModelConversionError);

  auto root = scratchDirectory("conversion-write");
  auto source = root / "source";
  auto out = root / "out";
  fs::create_directories(source);
  // Comments, unquoted keys, single quotes, a trailing comma and non-finite numbers are not plain
  // JSON, so the later rewrite has to parse the looser form.
  writeText(source / "config.json",
            "{model_type: 'llama', // hand-written\n vocab_size: 10, time_step_limit: [0.0, Infinity], low: -Infinity,"
            " odd: NaN,}");
  writeText(source / "tokenizer.json", "{}");
  writeText(source / "chat_template.JINJA", "x");
  // The source's index describes the source's own weight files, so it must stay behind although
  // other JSON files are copied.
  writeText(source / "model.safetensors.index.json", "{}");
  writeText(source / "README.md", "x");
  writeText(source / ".hidden.json", "{}");
  prepareOutputDirectoryForModelConversion(out.string(), false);
  copyModelConversionFiles(source.string(), std::nullopt, out.string());
  EXPECT_TRUE(fs::exists(out / "tokenizer.json"));
  EXPECT_TRUE(fs::exists(out / "chat_template.JINJA"));
  EXPECT_FALSE(fs::exists(out / "README.md"));
  EXPECT_FALSE(fs::exists(out / ".hidden.json"));
  EXPECT_FALSE(fs::exists(out / "model.safetensors.index.json"));

  // The split is the one worked out above, hence three files, numbered from 1. The caller's format
  // entry is replaced by mlx on writing.
  auto paths = saveModelConversionWeights(arrays, out.string(), 32, {{"format", "other"}, {"k", "v"}});
  ASSERT_EQ(paths.size(), 3u);
  EXPECT_EQ(fs::path(paths[1]).filename(), "model-00002-of-00003.safetensors");
  auto chosen = safetensorWeightURLs(out.string());
  // The lookup must return the same files in the same order as the writer reported.
  EXPECT_EQ(chosen, paths);
  auto reloaded = loadModelCheckpoint(chosen, [](const std::string&) { return true; });
  EXPECT_EQ(reloaded.weights.size(), 4u);
  EXPECT_EQ(reloaded.weights.at("c").toVector<float>(), std::vector<float>(16, 1.0f));
  EXPECT_EQ(reloaded.metadata().at("format"), "mlx");

  // Both values are left out, so the defaults of 4 bits and group size 64 end up in the
  // configuration.
  ModelConversionQuantization q{std::nullopt, std::nullopt};
  std::map<std::string, ModelConversionQuantizationDecision> layers{
      {"lm_head", ModelConversionQuantizationDecision::skipped()},
      {"embed", ModelConversionQuantizationDecision::quantize(ModelConversionQuantization{8, 32})}};
  updateModelConfigWithQuantization(out.string(), q, layers);
  std::ifstream in(out / "config.json");
  std::stringstream text;
  text << in.rdbuf();
  auto config = BaseConfiguration::decode(std::string_view(text.str()));
  EXPECT_EQ(config.quantization(), BaseConfiguration::Quantization(64, 4, tensor::QuantizationMode::affine));
  // A skipped layer is recorded as having no quantization, so it does not inherit the default.
  EXPECT_EQ(config.perLayerQuantization()->quantizationFor("lm_head"), std::nullopt);
  EXPECT_EQ(config.perLayerQuantization()->quantizationFor("embed")->bits, 8);
  // Non-finite numbers keep their spelling: a plain dump would turn them into null.
  const auto rewritten = json5().parse(text.str());
  EXPECT_EQ(rewritten["time_step_limit"][1].get<double>(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(rewritten["low"].get<double>(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(rewritten["odd"].get<double>()));

  // Removal covers the shards and the index but leaves the configuration, so weights can be
  // cleared on their own.
  removeModelConversionWeights(out.string());
  EXPECT_TRUE(topLevelSafetensorURLs(out.string()).empty());
  EXPECT_FALSE(fs::exists(out / "model.safetensors.index.json"));
  EXPECT_TRUE(fs::exists(out / "config.json"));
}
