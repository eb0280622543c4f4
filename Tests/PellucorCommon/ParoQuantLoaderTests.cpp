// Loading a rotation-quantized checkpoint directory written by the test: detection, the
// configuration, the conversion on the first load and the prepared file on the second, outputs
// equal to the dense equivalent, the input processor and the loader's errors.
#include "FakeTokenizer.h"
#include "LoadFakeModel.h"

#include "PellucorCommon/Chat/ChatConventionsRegistry.h"
#include "PellucorCommon/ParoQuant/ParoQuantError.h"
#include "PellucorCommon/ParoQuant/ParoQuantLoader.h"
#include "PellucorCommon/ParoQuant/ParoQuantPreparedCheckpoint.h"
#include "PellucorCommon/ParoQuant/RotateQuantizedLayers.h"
#include "Tensor/Ops.h"
#include "Tensor/Random.h"
#include "Tensor/io/Safetensors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include <sys/resource.h>
#include <unistd.h>

using namespace pellucor;
using namespace tensor;
namespace fs = std::filesystem;

namespace {

// Ignores the directory it is given. Setting fail makes the next load throw, which lets a test
// break the tokenizer step alone.
class BytesTokenizerLoader : public TokenizerLoader {
public:
    std::shared_ptr<Tokenizer> load(const fs::path&) const override {
        if (fail) throw std::runtime_error("no tokenizer here");
        return pellucor::testing::FakeTokenizer::withBytes();
    }
    bool fail = false;
};

// The temporary stream is closed at the end of the statement, so the text is on disk when the
// function returns.
void writeText(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

/// 64 → 8 projections quantized the AutoAWQ way with one group, and their dense weights.
struct Projection {
    // Shapes: qweight [64, 1] and qzeros [1, 1] hold eight 4-bit codes per int32 word, scales is
    // [1, 8], and dense is [8, 64], outputs first.
    Array qweight, qzeros, scales, dense;
};

// The same seed gives the same projection, so tests can compare with dense without storing any
// data.
Projection projection(uint32_t seed) {
    std::mt19937 rng(seed);
    // Maps an output column to its nibble in the packed word: column 1 goes to nibble 4 (bits 16
    // to 19) and column 2 to nibble 1 (bits 4 to 7).
    const int nibbleOf[8] = {0, 4, 1, 5, 2, 6, 3, 7};
    std::vector<int> q(64 * 8), z(8);
    std::vector<float> s(8);
    for (auto& v : q) v = int(rng() % 16);
    for (auto& v : z) v = int(rng() % 16);
    // Scales run from 0.01 to 0.0595 and are never zero.
    for (auto& v : s) v = 0.01f + float(rng() % 100) / 2000.0f;
    std::vector<int32_t> qw(64, 0), qz(1, 0);
    std::vector<float> dense(8 * 64);
    for (int i = 0; i < 64; ++i)
        for (int o = 0; o < 8; ++o) {
            // The shift is done unsigned because a code of 8 or more in column 7 reaches the sign
            // bit. The words must start at zero, since the codes are OR-ed in.
            qw[size_t(i)] |= int32_t(uint32_t(q[size_t(i * 8 + o)]) << (4 * nibbleOf[o]));
            // A code of 9 with zero point 4 and scale 0.02 stands for the weight (9 - 4) * 0.02 =
            // 0.1. The packed form is indexed input first and the dense one output first.
            dense[size_t(o * 64 + i)] = float(q[size_t(i * 8 + o)] - z[size_t(o)]) * s[size_t(o)];
        }
    for (int o = 0; o < 8; ++o) qz[0] |= int32_t(uint32_t(z[size_t(o)]) << (4 * nibbleOf[o]));
    return {Array(qw, {64, 1}, int32), Array(qz, {1, 1}, int32), Array(s, {1, 8}), Array(dense, {8, 64})};
}

/// The pair followed by an output head ("lm_head"), which the load quantizes after the weights are in.
class HeadedPairModel : public loadfixtures::LinearPairModel {
public:
    HeadedPairModel() : head(std::make_shared<nn::Linear>(64, 8, false)) { registerModule("lm_head", head); }
    // Held as the base Module type so that the quantized layer put in place of the Linear can be
    // read back through this member.
    std::shared_ptr<nn::Module> head;
};

class ParoQuantLoader : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test has its own directory, named after the test, with "tiny-PARO" below it; the
        // conventions test builds its id from these two names.
        dir = fs::path(BRINDLE_BINARY_DIR) / "paroquant-loader" /
              ::testing::UnitTest::GetInstance()->current_test_info()->name() / "tiny-PARO";
        // A prepared file left by an earlier run could otherwise be picked up in place of a
        // conversion.
        fs::remove_all(dir);
        fs::create_directories(dir);
        setParoQuantLogSink([this](ParoQuantLogLevel, const std::string& line) { log.push_back(line); });
        // Each load builds a new model and leaves it in created, so after a second load created no
        // longer points to the first one.
        registry.registerModelType("qwen3_5", [this](const ConfigurationBytes&) -> std::shared_ptr<LanguageModel> {
            created = std::make_shared<loadfixtures::LinearPairModel>();
            return created;
        });
    }
    // The sink captures the fixture, so it must be gone before the fixture is destroyed.
    void TearDown() override { setParoQuantLogSink(nullptr); }

    // The default geometry fits the tensors written below: group size 64 equals the input width,
    // and krot 2 matches the two rows of angles and pairs.
    void writeCheckpoint(const std::string& quantization = R"({"quant_method": "paroquant", "bits": 4, "group_size": 64, "krot": 2})") {
        writeText(dir / "config.json", R"({"architectures": ["Qwen3_5ForConditionalGeneration"], "model_type": "qwen3_5",
            "text_config": {"model_type": "qwen3_5_text", "eos_token_id": 7}, "quantization_config": )" +
                                           quantization + "}");
        std::map<std::string, Array> tensors;
        for (auto [name, p] : {std::pair<std::string, Projection*>{"a", &a}, {"b", &b}}) {
            tensors[name + ".qweight"] = p->qweight;
            tensors[name + ".qzeros"] = p->qzeros;
            tensors[name + ".scales"] = p->scales;
        }
        // "a" is rotated (angles, a pairing and channel scales); "b" is plainly quantized.
        std::vector<float> theta(2 * 32);
        std::vector<int16_t> pairs(2 * 64);
        std::vector<float> scales(64);
        for (size_t i = 0; i < theta.size(); ++i) theta[i] = 0.1f * float(i % 7) - 0.3f;
        // Round 0 pairs neighbours: (0, 1), (2, 3). Round 1 pairs (0, 5), (10, 15) and so on; 5 is
        // coprime to 64, so c * 5 mod 64 visits each channel once and no channel is in two pairs
        // of a round.
        for (int k = 0; k < 2; ++k)
            for (int c = 0; c < 64; ++c) pairs[size_t(k * 64 + c)] = int16_t(k == 0 ? c : (c * 5) % 64);
        for (size_t i = 0; i < scales.size(); ++i) scales[i] = 0.75f + 0.01f * float(i);
        tensors["a.theta"] = Array(theta, {2, 32});
        tensors["a.pairs"] = Array(pairs, {2, 64}, int16);
        tensors["a.channel_scales"] = Array(scales, {64});
        // Added last, so an extra tensor with the name of a standard one replaces it.
        for (const auto& [name, array] : extraTensors) tensors[name] = array;
        saveSafetensors((dir / "model.safetensors").string(), tensors);
        // rotateForA reads these values, so it gives a result only after writeCheckpoint has run.
        rotation = {theta, pairs, scales};
    }

    /// The rotated input of "a", written out plainly.
    Array rotateForA(const Array& x) const {
        // Works on a flat copy in row order; the last dimension must be 64, and whatever comes
        // before it is treated as rows.
        auto v = contiguous(x).toVector<float>();
        const auto& [theta, pairs, scales] = rotation;
        for (size_t row = 0; row < v.size() / 64; ++row) {
            float* r = v.data() + row * 64;
            // The channel scales are applied before the first round. Rotation mixes channels, so
            // scaling afterwards would give other values.
            for (int c = 0; c < 64; ++c) r[c] *= scales[size_t(c)];
            // The rounds must run in order, since the second reads what the first wrote. Within a
            // round the pairs share no channel, so their order does not matter.
            for (int k = 0; k < 2; ++k)
                for (int p = 0; p < 32; ++p) {
                    const int i = pairs[size_t(k * 64 + 2 * p)], j = pairs[size_t(k * 64 + 2 * p + 1)];
                    // Both old values are copied first, because r[j] needs the value r[i] had
                    // before it was overwritten. With ai = 1 and bj = 0 the pair becomes (cos t,
                    // -sin t).
                    const float t = theta[size_t(k * 32 + p)], ai = r[i], bj = r[j];
                    r[i] = ai * std::cos(t) + bj * std::sin(t);
                    r[j] = bj * std::cos(t) - ai * std::sin(t);
                }
        }
        return Array(v, x.shape());
    }

    fs::path dir;
    std::vector<std::string> log;
    ParoQuantModelRegistry registry;
    BytesTokenizerLoader tokenizers;
    std::shared_ptr<loadfixtures::LinearPairModel> created;
    Projection a = projection(1), b = projection(2);
    std::tuple<std::vector<float>, std::vector<int16_t>, std::vector<float>> rotation;
    std::map<std::string, Array> extraTensors;
};

} // namespace

TEST_F(ParoQuantLoader, LoadsConvertsAndReusesThePreparedCheckpoint) {
    writeCheckpoint();
    EXPECT_TRUE(isParoQuantModel(dir));
    std::thread writer;
    std::optional<int> writerNiceness;  // of the thread that wrote the prepared file
    // Replaces the fixture's sink. The priority has to be read inside it, since the line is logged
    // on the writing thread, and Linux keeps niceness per thread; after the join there is no
    // thread left to ask.
    setParoQuantLogSink([&](ParoQuantLogLevel, const std::string& line) {
        if (line.rfind("Prepared Checkpoint written", 0) == 0) writerNiceness = getpriority(PRIO_PROCESS, id_t(::gettid()));
        log.push_back(line);
    });
    // Passing the address of writer hands the background thread to the test, which can then wait
    // until the prepared file is complete.
    auto container = loadParoQuantModel(dir, registry, tokenizers, {std::nullopt, &writer});
    ASSERT_TRUE(writer.joinable());
    // The join also makes the niceness stored by the other thread visible here.
    writer.join();
    ASSERT_TRUE(writerNiceness);
    EXPECT_GE(*writerNiceness, backgroundWriteNiceness);
    ASSERT_TRUE(created);
    // Only "a" has rotation tensors, so the two layers end up with different types.
    ASSERT_TRUE(dynamic_cast<RotateQuantizedLinear*>(created->a.get()));
    ASSERT_TRUE(dynamic_cast<nn::QuantizedLinear*>(created->b.get()));
    EXPECT_EQ(container->configuration().eosTokenIds, (std::set<int64_t>{7}));

    Array x = tensor::random::normal({3, 64}, float32, 0.0f, 1.0f, tensor::random::key(4));
    auto& la = static_cast<nn::Linear&>(*created->a);
    auto& lb = static_cast<nn::Linear&>(*created->b);
    // x is [3, 64] and the transposed dense weight [64, 8], giving [3, 8] like the layer. The
    // reference uses neither the packed weights nor the library's rotation.
    Array expectedA = matmul(rotateForA(x), transpose(a.dense));
    EXPECT_LT(max(abs(subtract(la(x), expectedA))).item<float>(), 2e-3);
    EXPECT_LT(max(abs(subtract(lb(x), matmul(x, transpose(b.dense))))).item<float>(), 2e-3);

    ASSERT_TRUE(fs::exists(dir / ParoQuantPreparedCheckpoint::fileName));
    std::string phases;
    for (const auto& line : log)
        if (line.rfind("ParoQuant load phases:", 0) == 0) phases = line;
    EXPECT_NE(phases.find("createModel="), std::string::npos);
    EXPECT_NE(phases.find(" rawLoad="), std::string::npos);
    EXPECT_NE(phases.find(" convertGraph="), std::string::npos);
    EXPECT_NE(phases.find(" eval="), std::string::npos);
    EXPECT_NE(phases.find(" total="), std::string::npos);

    // The second load reads the prepared file and writes nothing; the model is the same.
    log.clear();
    std::thread none;
    // expectedA was computed from the dense weights, so it can be reused to judge the model built
    // by this second load.
    loadParoQuantModel(dir, registry, tokenizers, {std::nullopt, &none});
    EXPECT_FALSE(none.joinable());
    bool prepared = false;
    for (const auto& line : log) prepared = prepared || line.find("from the Prepared Checkpoint") != std::string::npos;
    EXPECT_TRUE(prepared);
    EXPECT_LT(max(abs(subtract(static_cast<nn::Linear&>(*created->a)(x), expectedA))).item<float>(), 2e-3);

    // Touching a source makes the prepared file stale: it is deleted and the load converts again.
    saveSafetensors((dir / "extra.safetensors").string(), {{"unused.scales", zeros({1})}});
    log.clear();
    // Called directly and not through a full load, so that no new prepared file is written before
    // the deletion is checked.
    EXPECT_FALSE(ParoQuantPreparedCheckpoint::load(dir, ParoQuantPreparedCheckpoint::currentManifest(dir)));
    EXPECT_FALSE(fs::exists(dir / ParoQuantPreparedCheckpoint::fileName));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "Prepared Checkpoint is stale — re-converting");
}

// The output head is quantized from its loaded weights only when it is still in floating point:
// one the checkpoint already quantized keeps its packed weights (quantizing those words again
// as if they were floats gave a head whose every logit was wrong).
TEST_F(ParoQuantLoader, OutputHeadIsQuantizedOnlyFromFloatWeights) {
    std::shared_ptr<HeadedPairModel> headed;
    // Takes the place of the fixture's factory for this type, so created stays null in this test.
    registry.registerModelType("qwen3_5", [&](const ConfigurationBytes&) -> std::shared_ptr<LanguageModel> {
        headed = std::make_shared<HeadedPairModel>();
        return headed;
    });
    // A seed of its own: a head that received the weights of "a" or "b" would miss the expected
    // output.
    const Projection h = projection(3);
    const Array x = tensor::random::normal({3, 64}, float32, 0.0f, 1.0f, tensor::random::key(5));
    const Array expected = matmul(x, transpose(h.dense));
    struct Case {
        const char* name;
        std::map<std::string, Array> tensors;
        float tolerance;  // a float head is quantized here at 4 bits, a packed one comes as stored
    };
    // The packed head must reproduce its stored codes, hence the tight bound. The float head is
    // rounded to 4-bit levels during the load, so its outputs drift further from the dense ones.
    for (const Case& c : {Case{"packed", {{"lm_head.qweight", h.qweight}, {"lm_head.qzeros", h.qzeros},
                                          {"lm_head.scales", h.scales}}, 2e-3f},
                          Case{"float", {{"lm_head.weight", h.dense}}, 0.25f}}) {
        // Removes the prepared file of the previous case along with its checkpoint.
        fs::remove_all(dir);
        fs::create_directories(dir);
        extraTensors = c.tensors;
        writeCheckpoint();
        std::thread writer;
        loadParoQuantModel(dir, registry, tokenizers, {std::nullopt, &writer});
        // Destroying a joinable std::thread ends the process, and the next turn deletes the
        // directory the thread writes to.
        if (writer.joinable()) writer.join();
        ASSERT_TRUE(headed) << c.name;
        auto* head = dynamic_cast<nn::QuantizedLinear*>(headed->head.get());
        ASSERT_TRUE(head) << c.name;
        // Packed codes are stored as uint32 words; a floating type here would mean that the head
        // was never quantized.
        EXPECT_EQ(head->weight.dtype(), uint32) << c.name;
        EXPECT_LT(max(abs(subtract((*head)(x), expected))).item<float>(), c.tolerance) << c.name;
    }
}

// The weights must set every parameter with its shape, but a checkpoint may carry tensors the
// model has no place for (a prediction head it does not build, say): those are left unused.
TEST_F(ParoQuantLoader, TensorsTheModelDoesNotUseAreLeftAlone) {
    extraTensors = {{"mtp.fc.weight", zeros({8, 64})}};
    writeCheckpoint();
    std::thread writer;
    loadParoQuantModel(dir, registry, tokenizers, {std::nullopt, &writer});
    if (writer.joinable()) writer.join();
    ASSERT_TRUE(created);
    Array x = tensor::random::normal({2, 64}, float32, 0.0f, 1.0f, tensor::random::key(6));
    EXPECT_LT(max(abs(subtract(static_cast<nn::Linear&>(*created->b)(x), matmul(x, transpose(b.dense))))).item<float>(),
              2e-3);

    // A parameter the checkpoint leaves unset is still refused.
    extraTensors.clear();
    // The prepared file of the first load is still in the directory. If it were reused, it would
    // supply the weights of "b" and the load below would not fail.
    writeCheckpoint();
    fs::path file = dir / "model.safetensors";
    auto tensors = loadArrays(file.string());
    // All three tensors go together, so nothing marks "b" as quantized any more and its parameters
    // are simply absent.
    tensors.erase("b.scales");
    tensors.erase("b.qzeros");
    tensors.erase("b.qweight");
    // Saved beside the directory and then renamed over the original, so the file the arrays came
    // from is not written to while they are being saved.
    saveSafetensors((dir.parent_path() / "partial.safetensors").string(), {tensors.begin(), tensors.end()});
    fs::rename(dir.parent_path() / "partial.safetensors", file);
    try {
        loadParoQuantModel(dir, registry, tokenizers);
        ADD_FAILURE() << "a load without b's weights succeeded";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("Missing parameter"), std::string::npos) << e.what();
    }
}

TEST_F(ParoQuantLoader, DetectionConfigurationAndErrors) {
    writeCheckpoint(R"({"quant_method": "paroquant"})");
    // A value of the wrong type falls back to its default, just as the absent group size and krot
    // do.
    auto config = readParoQuantConfig(R"({"quantization_config": {"quant_method": "paroquant", "bits": "x"}})");
    ASSERT_TRUE(config);
    EXPECT_EQ(config->bits, 4);
    EXPECT_EQ(config->groupSize, 128);
    EXPECT_EQ(config->krot, 8);
    EXPECT_FALSE(readParoQuantConfig("{}"));
    // In turn: the right architecture with different letter case in the method name, no
    // architecture, another architecture, and text that does not parse, which gives false and no
    // exception.
    for (const char* text : {R"({"architectures": ["Qwen3_5ForConditionalGeneration"], "quantization_config": {"quant_method": "ParoQuant"}})",
                             R"({"quantization_config": {"quant_method": "paroquant"}})",
                             R"({"architectures": ["LlamaForCausalLM"], "quantization_config": {"quant_method": "paroquant"}})",
                             "not json"})
        EXPECT_FALSE(isSupportedParoQuantModel(text)) << text;
    EXPECT_FALSE(isParoQuantModel(dir / "missing"));

    // Outer keys win over those of text_config, inner keys fill the gaps, and text_config itself
    // stays in place.
    auto flat = flattenParoQuantTextConfig(nlohmann::json::parse(
        R"({"model_type": "top", "text_config": {"model_type": "inner", "num_hidden_layers": 4}})"));
    EXPECT_EQ(flat["model_type"], "top");
    EXPECT_EQ(flat["num_hidden_layers"], 4);
    EXPECT_TRUE(flat.contains("text_config"));
    EXPECT_EQ(flattenParoQuantTextConfig(nlohmann::json::parse(R"({"text_config": {"model_type": "inner"}})"))["model_type"],
              "inner");

    // The checkpoint's group size 128 does not fit 64-wide inputs: reported, nothing loaded.
    try {
        loadParoQuantModel(dir, registry, tokenizers);
        ADD_FAILURE();
    } catch (const ParoQuantError& e) {
        EXPECT_EQ(e.errorCase(), ParoQuantError::Case::unsupportedRotationGeometry);
    }
    writeText(dir / "config.json", R"({"architectures": ["LlamaForCausalLM"]})");
    // The inner catch compares the text and rethrows, so that EXPECT_THROW can still check the
    // type.
    EXPECT_THROW(
        {
            try {
                loadParoQuantModel(dir, registry, tokenizers);
            } catch (const ParoQuantError& e) {
                EXPECT_STREQ(e.what(), "The custom ParoQuant loader only supports z-lab/Qwen3.5-4B-PARO");
                throw;
            }
        },
        ParoQuantError);

    // A tokenizer that fails fails the load, but the prepared file is still written.
    writeCheckpoint();
    tokenizers.fail = true;
    std::thread writer;
    // The thread is handed over even though the load throws, and it must be joined before writer
    // goes out of scope.
    EXPECT_THROW(loadParoQuantModel(dir, registry, tokenizers, {std::nullopt, &writer}), std::runtime_error);
    ASSERT_TRUE(writer.joinable());
    writer.join();
    EXPECT_TRUE(fs::exists(dir / ParoQuantPreparedCheckpoint::fileName));
}

// The conventions registry is asked with the directory's parent folder name and its own name,
// also when the path ends with a slash.
TEST_F(ParoQuantLoader, ConventionsAreAskedByTheLastTwoNames) {
    // Answers for a single id and returns nothing otherwise, so a lookup under another id leaves
    // both fields different from the expected values.
    struct OnlyFor final : ChatConventionsResolving {
        explicit OnlyFor(std::string id) : id(std::move(id)) {}
        std::optional<ToolCallFormat> toolCallFormat(const std::string& modelId, const std::string&) const override {
            return modelId == id ? std::optional(ToolCallFormat::llama3) : std::nullopt;
        }
        std::optional<ReasoningConfig> reasoningConfig(const std::string& modelId, const std::string&) const override {
            return modelId == id ? std::optional(ReasoningConfig::alwaysOnThinking()) : std::nullopt;
        }
        std::string id;
    };
    const std::string id = dir.parent_path().filename().string() + "/tiny-PARO";
    // The registry is shared and the resolver stays registered after this test. The id contains
    // the test's name, so the directories of the other tests do not match it.
    ChatConventionsRegistry::shared().registerResolver(std::make_shared<OnlyFor>(id));
    writeCheckpoint();
    // The filename() of a path that ends with a slash is empty, so taking the last component as it
    // stands would lose the model's name.
    for (const fs::path& path : {dir, fs::path(dir.string() + "/")}) {
        std::thread writer;
        auto container = loadParoQuantModel(path, registry, tokenizers, {std::nullopt, &writer});
        // The second turn may find the file prepared by the first and start no thread.
        if (writer.joinable()) writer.join();
        EXPECT_EQ(container->configuration().toolCallFormat, ToolCallFormat::llama3) << path;
        EXPECT_EQ(container->configuration().reasoningConfig, ReasoningConfig::alwaysOnThinking()) << path;
    }
}

TEST_F(ParoQuantLoader, PreparedCheckpointFiles) {
    namespace P = ParoQuantPreparedCheckpoint;
    writeText(dir / "config.json", "{}");
    for (const char* name : {"b.safetensors", "a.safetensors", ".hidden.safetensors", "prerotated_cache.safetensors",
                             "prepared_checkpoint.incomplete.safetensors"})
        saveSafetensors((dir / name).string(), {{"x", zeros({1})}});
    writeText(dir / "tokenizer.json", "{}");
    auto manifest = P::currentManifest(dir);
    // Seven files are in the directory, but only a.safetensors, b.safetensors and config.json
    // count. The hidden file, the two with reserved names and tokenizer.json are left out.
    ASSERT_EQ(manifest.sources.size(), 3u);
    // The order is by name, not by creation: "b" was written before "a".
    EXPECT_EQ(manifest.sources[0].name, "a.safetensors");
    EXPECT_EQ(manifest.sources[2].name, "config.json");
    EXPECT_EQ(P::Manifest::fromJson(manifest.toJson()), manifest);
    EXPECT_FALSE(P::Manifest::fromJson(R"({"formatVersion": 1})"));

    nn::ArrayMap table = {{"w", ones({150}, float32)}};  // 600 bytes
    // 150 floats of 4 bytes make 600 bytes, and twice that must be free, so 1000 is too little.
    // The free space comes from a callback, which keeps the test independent of the real disk.
    P::write(table, manifest, dir, [] { return std::optional<int64_t>(1000); });
    EXPECT_FALSE(fs::exists(dir / P::fileName));
    EXPECT_EQ(log.back(), "Prepared Checkpoint write skipped — free space 1000B < 2× estimated 600B");
    // Exactly 2 * 600 = 1200 bytes is enough: the limit itself is allowed.
    P::write(table, manifest, dir, [] { return std::optional<int64_t>(1200); });
    ASSERT_TRUE(fs::exists(dir / P::fileName));
    EXPECT_FALSE(fs::exists(dir / P::temporaryFileName));
    auto loaded = P::load(dir, manifest);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->at("w").shape(), (Shape{150}));
    // Differs from the stored manifest in the format version alone, which is enough to reject the
    // file and delete it.
    auto other = manifest;
    other.formatVersion = 2;
    EXPECT_FALSE(P::load(dir, other));
    EXPECT_FALSE(fs::exists(dir / P::fileName));

    writeText(dir / P::fileName, "junk");
    EXPECT_FALSE(P::load(dir, manifest));
    // The reason inside the parentheses is not fixed by this test, so only the beginning of the
    // line is compared.
    EXPECT_EQ(log.back().rfind("Prepared Checkpoint unreadable (", 0), 0u);
    EXPECT_FALSE(fs::exists(dir / P::fileName));
}

TEST_F(ParoQuantLoader, InputProcessorFallsBackToPlainText) {
    auto tokenizer = pellucor::testing::FakeTokenizer::withBytes();
    ParoQuantInputProcessor processor(tokenizer, ModelConfiguration::directory(dir.string()),
                                      std::make_shared<DefaultMessageGenerator>());
    auto templated = processor.prepare(UserInput(std::string("hi")));
    // The tokens have no batch dimension, and no mask is set.
    EXPECT_EQ(templated.text.tokens.ndim(), 1);
    EXPECT_FALSE(templated.text.mask);
    EXPECT_EQ(templated.text.tokens.size(), int64_t(tokenizer->applyChatTemplate(nlohmann::json::array(
                                                 {{{"role", "user"}, {"content", "hi"}}})).size()));
    // The processor shares this tokenizer, so the change takes effect although the processor
    // already exists.
    tokenizer->hasTemplate = false;
    // The second message has an empty array for content and contributes nothing, not even a
    // separator: the other two are joined as "A", a blank line and "B".
    auto plain = processor.prepare(UserInput::fromMessages(
        {{{"role", "user"}, {"content", "A"}}, {{"role", "user"}, {"content", nlohmann::json::array()}},
         {{"role", "assistant"}, {"content", "B"}}}));
    auto ids = contiguous(plain.text.tokens).toVector<int32_t>();
    auto expected = tokenizer->encode("A\n\nB");
    EXPECT_EQ(std::vector<int32_t>(expected.begin(), expected.end()), ids);
}
