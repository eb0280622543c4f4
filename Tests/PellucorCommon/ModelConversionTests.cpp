/*
 * Checks model conversion from its source checks through to directory resolution, using small
 * files written to scratch directories. Errors are compared by kind through kindOf, which turns a
 * thrown ModelConversionError into a value. The source test grows a single directory step by step,
 * so its statements depend on the files left by earlier ones. Resolution runs against a downloader
 * that maps repository ids to local directories and records each request, and the later request
 * counts include the failed one.
 */
#include "PellucorCommon/Loading/ModelConversion.h"
#include "LoadFixtures.h"
#include "Tensor/nn/Linear.h"

#include <gtest/gtest.h>

using namespace pellucor;
using namespace loadfixtures;
using ModelConversionKind = ModelConversionError::Kind;
namespace fs = std::filesystem;

namespace {
// Other exception types pass through and fail the test on their own. When nothing is thrown, the
// failure is recorded and emptyModel is returned only because a value is needed.
ModelConversionKind kindOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const ModelConversionError& e) {
    return e.kind();
  }
  ADD_FAILURE() << "no error";
  return ModelConversionKind::emptyModel;
}

// Serves fixture directories by repository id, recording what was asked.
class FixtureDownloader : public Downloader {
public:
  std::map<std::string, std::string> directories;
  std::vector<std::pair<std::string, std::vector<std::string>>> requests;
  std::string download(const std::string& id, const std::optional<std::string>&, const std::vector<std::string>& matching,
                       bool, const ProgressHandler& progress) override {
    // Recorded before the lookup, so a request for an unknown id is counted too.
    requests.emplace_back(id, matching);
    auto it = directories.find(id);
    if (it == directories.end()) throw std::runtime_error("Repository not found: " + id);
    if (progress) progress(Progress{1, 1});
    return it->second;
  }
};
} // namespace

TEST(ModelConversion, SourceChecks) {
  auto dir = scratchDirectory("conversion-source");
  EXPECT_EQ(kindOf([&] { validateConvertibleWeights(dir.string()); }), ModelConversionKind::noSafetensorsFiles);
  writeText(dir / "README.md", "x");
  EXPECT_EQ(kindOf([&] { validateConvertibleWeights(dir.string()); }), ModelConversionKind::noSafetensorsFiles);
  writeText(dir / "pytorch_model.bin", "x");
  EXPECT_EQ(kindOf([&] { validateConvertibleWeights(dir.string()); }), ModelConversionKind::unsupportedPyTorchWeights);
  // pytorch_model.bin is still there: one safetensors file is enough for the directory to be
  // accepted.
  writeTensors(dir / "model.safetensors", {"layer.weight"});
  EXPECT_NO_THROW(validateConvertibleWeights(dir.string()));
  // Oversized or broken headers do not count as quantized.
  std::string huge(8, '\0');
  // A safetensors file starts with its header length as eight little-endian bytes. This one claims
  // 536,870,913 bytes, while only the two bytes "{}" follow.
  uint64_t length = (uint64_t(1) << 29) + 1;
  for (int i = 0; i < 8; ++i) huge[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  writeText(dir / "huge.safetensors", huge + "{}");
  // The text contains ".scales" but does not parse, so finding the name in the raw bytes must not
  // be enough.
  writeRawSafetensors(dir / "broken.safetensors", "{not json .scales", 0);
  EXPECT_NO_THROW(validateConvertibleWeights(dir.string()));
  {
    // A header above 100 MiB is not read for the check, even when it names scales.
    std::string header = "{\"layer.scales\": {}}";
    // One byte more than 100 MiB (104,857,600). Trailing spaces keep the JSON valid, so only its
    // size can explain the negative answer.
    header.resize(104'857'601, ' ');
    std::string field(8, '\0');
    for (int i = 0; i < 8; ++i) field[i] = static_cast<char>((uint64_t(header.size()) >> (8 * i)) & 0xFF);
    writeText(dir / "large.safetensors", field + header);
    EXPECT_FALSE(safetensorsFileContainsQuantizedWeights((dir / "large.safetensors").string()));
    fs::remove(dir / "large.safetensors");
  }
  // The oversized and broken files are still present and must not hide this readable one.
  writeTensors(dir / "q.safetensors", {"layer.scales"});
  EXPECT_EQ(kindOf([&] { validateConvertibleWeights(dir.string()); }), ModelConversionKind::sourceAlreadyQuantized);

  // The key alone decides: even a null value counts as quantized. The next case has unquoted keys
  // and a trailing comma, which strict JSON would refuse.
  EXPECT_TRUE(sourceConfigurationIsQuantized(R"({"quantization_config": null})"));
  EXPECT_TRUE(sourceConfigurationIsQuantized("{quantization: {group_size: 64, bits: 4},}"));
  EXPECT_FALSE(sourceConfigurationIsQuantized("not json"));
  EXPECT_FALSE(sourceConfigurationIsQuantized(R"({"model_type": "llama"})"));
  EXPECT_NO_THROW(validateSourceConfigurationForModelConversion(dir.string())); // no config.json
  writeText(dir / "config.json", R"({"quantization": {"group_size": 64, "bits": 4}})");
  EXPECT_EQ(kindOf([&] { validateSourceConfigurationForModelConversion(dir.string()); }), ModelConversionKind::sourceAlreadyQuantized);
}

TEST(ModelConversion, CalibrationGroupSizeAndDecisions) {
  using C = ModelConversionQuantizationCalibration;
  // Conflicts with its own calibration, which needs 4 bits. The group size is unset and is printed
  // as "default"; unset bits and group size are accepted further down.
  ModelConversionQuantization q4{8, std::nullopt, tensor::QuantizationMode::affine, C::q4Zero};
  try {
    validateModelConversionCalibration(q4);
    FAIL();
  } catch (const ModelConversionError& e) {
    EXPECT_STREQ(e.what(), "q4Zero calibration requires bits 4, group size 32, and affine mode, but got bits 8, group size default, mode affine.");
  }
  EXPECT_NO_THROW(validateModelConversionCalibration({std::nullopt, std::nullopt, tensor::QuantizationMode::affine, C::q4Zero}));
  EXPECT_EQ(kindOf([] { validateModelConversionCalibration({4, 0}); }), ModelConversionKind::invalidGroupSize);
  EXPECT_EQ(kindOf([] { validateModelConversionCalibration({4, -32}); }), ModelConversionKind::invalidGroupSize);

  EXPECT_EQ((ModelConversionQuantization{std::nullopt, std::nullopt, tensor::QuantizationMode::mxfp8}.resolvedBits()), 8);
  EXPECT_EQ((ModelConversionQuantization{std::nullopt, std::nullopt, tensor::QuantizationMode::nvfp4}.resolvedGroupSize()), 32);
  EXPECT_EQ(ModelConversionQuantization{}.resolvedGroupSize(), 64);

  auto modelPointer = std::make_shared<tensor::nn::Linear>(64, 8);
  tensor::nn::Module& model = *modelPointer;
  ModelConversionOptions options;
  auto plain = modelConversionQuantizationDecisions(model, options);
  // The model is itself a Linear, so the single decision is for the root module.
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(std::get<2>(plain[0]), ModelConversionQuantizationDecision::quantize());
  int asked = 0;
  options.quantizationPredicate = [&](const std::string&, const tensor::nn::Module&) {
    ++asked;
    return ModelConversionQuantizationDecision::quantize(q4);
  };
  // A quantization returned by the predicate is validated as well, not only the one in the
  // options.
  EXPECT_EQ(kindOf([&] { modelConversionQuantizationDecisions(model, options); }), ModelConversionKind::incompatibleCalibration);
  EXPECT_EQ(asked, 1);
}

TEST(ModelConversion, OutputDirectoryAndResolution) {
  auto root = scratchDirectory("conversion-output");
  fs::create_directories(root / "source" / "inner");
  fs::create_directories(root / "tokenizer");
  std::string source = (root / "source").string();
  // Refused are the source itself, a directory inside it, its parent, two spellings that normalize
  // to the source, and a directory inside the tokenizer's.
  for (const auto& bad : {source, (root / "source" / "inner").string(), root.string(), source + "/./",
                          (root / "source" / "inner" / "..").string(), (root / "tokenizer" / "out").string()})
    EXPECT_EQ(kindOf([&] { validateModelConversionOutputDirectory(bad, source, (root / "tokenizer").string()); }),
              ModelConversionKind::outputDirectoryMatchesSource) << bad;
  // A sibling whose name merely begins with "source" is accepted, which a comparison of string
  // prefixes would get wrong.
  EXPECT_NO_THROW(validateModelConversionOutputDirectory((root / "source-q4").string(), source, std::nullopt));
  fs::create_symlink(root / "source", root / "link");
  EXPECT_EQ(kindOf([&] { validateModelConversionOutputDirectory((root / "link").string(), source, std::nullopt); }),
            ModelConversionKind::outputDirectoryMatchesSource);

  FixtureDownloader downloader;
  downloader.directories = {{"org/model", source}, {"org/tok", (root / "tokenizer").string()}};
  ModelConfiguration hub("org/model", "main", std::nullopt, TokenizerSource(TokenizerRepository{"org/tok", {}}));
  int reports = 0;
  auto resolved = resolveForModelConversion(hub, downloader, false, [&](const Progress&) { ++reports; });
  EXPECT_EQ(resolved.modelDirectory, source);
  EXPECT_EQ(resolved.tokenizerDirectory, (root / "tokenizer").string());
  EXPECT_EQ(reports, 1); // the tokenizer download reports to nobody
  ASSERT_EQ(downloader.requests.size(), 2u);
  EXPECT_EQ(downloader.requests[0].second.front(), "*.safetensors");
  EXPECT_EQ(downloader.requests[1].second.size(), 7u);
  EXPECT_THROW(resolveForModelConversion(ModelConfiguration("org/missing"), downloader, false, {}), std::runtime_error);
  auto local = resolveForModelConversion(ModelConfiguration::directory(source), downloader, false, {});
  EXPECT_EQ(local.modelDirectory, source);
  // Two requests for the hub model and one for the missing repository; the local directory added
  // none.
  EXPECT_EQ(downloader.requests.size(), 3u);
}
