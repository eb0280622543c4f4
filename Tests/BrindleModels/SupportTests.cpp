// Model support checks from "config.json", and the weight-header normaliser on tiny files.
#include "Models/ModelSupport.h"
#include "Models/ModelWeightNormalizer.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace brindle;
namespace fs = std::filesystem;

TEST(ModelSupport, UnsupportedReasonTable) {
    struct Case {
        const char* config;
        std::optional<std::string> reason;
    } cases[] = {
        {"not json", "Couldn't read the model config."},
        {"[]", "Couldn't read the model config."},
        {R"({"model_type":"   "})", "Model config is missing a model type."},
        {R"({})", "Model config is missing a model type."},
        {R"({"model_type":"Llama"})", "Architecture \u201cLlama\u201d isn't supported."},
        {R"({"model_type":"llama"})", std::nullopt},
        {R"({"model_type":"llama","quantization_config":{"quant_method":"gptq"}})",
         "This is a PyTorch gptq build, which Brindle can't run. Look for a 4-bit or 8-bit safetensors version of this model."},
        {R"({"model_type":"zuruvod2","quantization_config":{"quant_method":"modelopt"}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":4},"quantization_config":{"quant_method":"gptq"}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":4,"group_size":64}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":7}})", "7-bit quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"group_size":16}})", "Group size 16 isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":"4"}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":true}})", "Quantization bit width isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":4.5}})", "Quantization bit width isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":null}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"group_size":"x"}})", "Quantization group size isn't supported."},
        {R"({"model_type":"llama","quantization":{"mode":"nvfp4","group_size":32}})", "NVFP4 group size 32 isn't supported."},
        {R"({"model_type":"llama","quantization":{"mode":"mxfp8","bits":4}})", "4-bit MXFP8 quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"mode":"fp8"}})", "Quantization mode \u201cfp8\u201d isn't supported."},
        {R"({"model_type":"llama","quantization":{"bits":4,"group_size":64,"model.layers.0.mlp":{"bits":3}}})", std::nullopt},
        {R"({"model_type":"llama","quantization":{"bits":4,"model.layers.0.mlp":{"bits":7}}})", "7-bit quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"mode":"nvfp4","a":{"bits":8}}})", "8-bit NVFP4 quantization isn't supported."},
        {R"({"model_type":"llama","quantization":{"b":{"bits":6,"group_size":7},"a":{"bits":-3}}})", "-3-bit quantization isn't supported."},
        {R"({"model_type":"gemma4","text_config":{"quantization":{"bits":9}}})", "9-bit quantization isn't supported."},
    };
    for (const auto& c : cases) EXPECT_EQ(ModelSupport::unsupportedReason(c.config), c.reason) << c.config;
    EXPECT_EQ(ModelSupport::supportedModelTypes().size(), 76u);
    std::string deep = R"({"model_type":"llama","quantization":)";
    for (int i = 0; i < 5000; ++i) deep += R"({"bits":4,"x":)";
    deep += "{}";
    for (int i = 0; i < 5000; ++i) deep += "}";
    deep += "}";
    EXPECT_TRUE(ModelSupport::unsupportedReason(deep)) << "a hostile nesting is refused, not recursed into";
}

TEST(ModelSupport, VisionTable) {
    EXPECT_TRUE(ModelSupport::visionCapable(R"({"model_type":"qwen2_vl"})"));
    EXPECT_FALSE(ModelSupport::visionCapable(R"({"model_type":"lfm3","vision_config":{"a":1}})"));
    EXPECT_FALSE(ModelSupport::visionCapable(R"({"model_type":"llama","vision_config":{}})"));
    EXPECT_TRUE(ModelSupport::visionCapable(R"({"model_type":"llama","vision_config":{"a":1}})"));
    EXPECT_FALSE(ModelSupport::visionCapable("nope"));
}

namespace {

fs::path supportScratch() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::path(BRINDLE_BINARY_DIR) / "scratch" / "models" / (std::string(info->test_suite_name()) + "." + info->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::string supportReadFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void supportWriteFile(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

std::string safetensors(const std::string& header, const std::string& data) {
    std::string out(8, '\0');
    uint64_t n = header.size();
    for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
    return out + header + data;
}

} // namespace

TEST(WeightNormalizer, RewritesPrefixedLfm2HeadersInPlace) {
    fs::path dir = supportScratch();
    supportWriteFile(dir / "config.json", R"({"model_type":"LFM2","intermediate_size":256})");
    std::string header = R"({"__metadata__":{"format":"mlx"},"language_model.a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    supportWriteFile(dir / "model.safetensors", safetensors(header, "DATA"));
    supportWriteFile(dir / "model.safetensors.index.json", R"({"metadata":{},"weight_map":{"language_model.a":"model.safetensors"}})");
    ModelWeightNormalizer::normalizeIfNeeded(dir);

    std::string file = supportReadFile(dir / "model.safetensors");
    ASSERT_EQ(file.size(), 8 + header.size() + 4);
    EXPECT_EQ(file.substr(0, 8), safetensors(header, "").substr(0, 8)) << "the length field keeps N";
    EXPECT_EQ(file.substr(8 + header.size()), "DATA");
    auto rewritten = nlohmann::json::parse(file.substr(8, header.size()));
    EXPECT_TRUE(rewritten.contains("a"));
    EXPECT_FALSE(rewritten.contains("language_model.a"));
    EXPECT_EQ(file[8 + header.size() - 1], ' ');
    EXPECT_EQ(nlohmann::json::parse(supportReadFile(dir / "config.json"))["block_ff_dim"], 256);
    EXPECT_TRUE(nlohmann::json::parse(supportReadFile(dir / "model.safetensors.index.json"))["weight_map"].contains("a"));
    fs::path backups = dir / ModelWeightNormalizer::backupFolderName;
    EXPECT_EQ(supportReadFile(backups / "model.safetensors.header"), safetensors(header, ""));
    EXPECT_TRUE(fs::exists(backups / "config.json"));

    // A second call changes nothing.
    auto before = fs::last_write_time(dir / "model.safetensors");
    std::string backupBefore = supportReadFile(backups / "config.json");
    ModelWeightNormalizer::normalizeIfNeeded(dir);
    EXPECT_EQ(fs::last_write_time(dir / "model.safetensors"), before);
    EXPECT_EQ(supportReadFile(backups / "config.json"), backupBefore);
}

TEST(WeightNormalizer, RefusesCollisionsMalformedHeadersAndOtherTypes) {
    fs::path dir = supportScratch();
    supportWriteFile(dir / "config.json", R"({"model_type":"lfm2","block_ff_dim":1})");
    std::string header = R"({"language_model.x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"x":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})";
    std::string original = safetensors(header, "DATA");
    supportWriteFile(dir / "a.safetensors", original);
    try {
        ModelWeightNormalizer::normalizeIfNeeded(dir);
        FAIL();
    } catch (const WeightNormalizationError& e) {
        EXPECT_STREQ(e.what(), "Weight normalization would overwrite x.");
    }
    EXPECT_EQ(supportReadFile(dir / "a.safetensors"), original);
    EXPECT_FALSE(fs::exists(dir / ModelWeightNormalizer::backupFolderName / "config.json")) << "config already had block_ff_dim";

    fs::remove(dir / "a.safetensors");
    supportWriteFile(dir / "b.safetensors", "");
    EXPECT_THROW(ModelWeightNormalizer::normalizeIfNeeded(dir), WeightNormalizationError);
    supportWriteFile(dir / "b.safetensors", std::string(8, '\0'));
    EXPECT_THROW(ModelWeightNormalizer::normalizeIfNeeded(dir), WeightNormalizationError);
    supportWriteFile(dir / "b.safetensors", safetensors("[1]", ""));
    EXPECT_THROW(ModelWeightNormalizer::normalizeIfNeeded(dir), WeightNormalizationError);
    std::string huge(8, '\xff');
    supportWriteFile(dir / "b.safetensors", huge);
    EXPECT_THROW(ModelWeightNormalizer::normalizeIfNeeded(dir), WeightNormalizationError);

    supportWriteFile(dir / "config.json", R"({"model_type":"lfm2_moe","intermediate_size":3})");
    EXPECT_NO_THROW(ModelWeightNormalizer::normalizeIfNeeded(dir));
    EXPECT_FALSE(nlohmann::json::parse(supportReadFile(dir / "config.json")).contains("block_ff_dim"));
    fs::remove(dir / "config.json");
    EXPECT_NO_THROW(ModelWeightNormalizer::normalizeIfNeeded(dir));
}
