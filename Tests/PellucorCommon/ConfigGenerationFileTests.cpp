/*
 * Checks how a generation config is read, written back and laid over sampling defaults. Parsing
 * takes JSON5 text and yields a value that compares by content, and encoding then decoding must
 * carry that value through unchanged. Stop strings are forgiving, so a badly typed list reads as
 * empty, while token ids and sampling numbers refuse a wrong type or range. The defaults test
 * passes a local struct through the parsed file, and only fields present in the file may change
 * it.
 */
#include "PellucorCommon/Generation/GenerationConfigFile.h"
#include "PellucorCommon/Loading/DecodingError.h"

#include <gtest/gtest.h>

#include <limits>

using namespace pellucor;

namespace {
// The sampling fields of the generation parameters, as the defaults apply to them.
struct Sampling {
  float temperature = 0.6f;
  float topP = 1.0f;
  std::int64_t topK = 0;
  float minP = 0.0f;
  // The one field with no default, so a test can tell a penalty the file gave from none at all.
  std::optional<float> repetitionPenalty;
};
} // namespace

TEST(ConfigGenerationFile, DecodesStopStringsLenientlyAndSamplingStrictly) {
  auto empty = GenerationConfigFile::parse("{}");
  EXPECT_EQ(empty, GenerationConfigFile{});
  EXPECT_EQ(empty.encode().dump(), "{}");

  auto file = GenerationConfigFile::parse(R"({
    // JSON5 comment
    eos_token_id: [1, 106], suppress_tokens: 7,
    stop_strings: ["user", "assistant"], stop: "user",
    temperature: 0.7, top_p: 0.9, top_k: 20, min_p: 0.05, repetition_penalty: 1.1, unknown: {},
  })");
  EXPECT_EQ(file.eosTokenIds, IntOrIntArray(std::vector<int64_t>{1, 106}));
  EXPECT_EQ(file.suppressTokens, std::vector<int64_t>{7});
  // "user" stands under both keys, but the set holds it once.
  EXPECT_EQ(file.stopStrings, (std::set<std::string>{"user", "assistant"}));
  std::vector<std::string> keys;
  const auto ordered = file.encode();
  for (const auto& [key, value] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"eos_token_id", "suppress_tokens", "stop_strings", "temperature", "top_p",
                                            "top_k", "min_p", "repetition_penalty"}));
  // Converting to the plain json type sorts the keys, so order is checked on the ordered value
  // above and only content here.
  nlohmann::json encoded = file.encode();
  EXPECT_EQ(encoded["stop_strings"], nlohmann::json({"assistant", "user"}));
  EXPECT_FALSE(encoded.contains("stop"));
  // A single id is written as a bare number, the form it had in the file, not as a list of one.
  EXPECT_EQ(encoded["suppress_tokens"], 7);
  EXPECT_EQ(GenerationConfigFile::decode(encoded), file);

  // Integer fields written as whole floats read as the integers (the rest of the file with them).
  auto whole = GenerationConfigFile::parse(
      R"({"top_k": 20.0, "eos_token_id": [1.0, 106], "suppress_tokens": 7e0, "stop_strings": ["<end>"]})");
  EXPECT_EQ(whole.topK, 20);
  EXPECT_EQ(whole.eosTokenIds, IntOrIntArray(std::vector<int64_t>{1, 106}));
  EXPECT_EQ(whole.suppressTokens, std::vector<int64_t>{7});
  EXPECT_EQ(whole.stopStrings, std::set<std::string>{"<end>"});

  // One entry of the wrong type empties the whole list: "a" is not kept either.
  EXPECT_TRUE(GenerationConfigFile::parse(R"({"stop": 3, "stop_strings": ["a", 1]})").stopStrings.empty());
  EXPECT_FALSE(GenerationConfigFile::parse(R"({"temperature": null})").temperature);
  // 1e19 and 9223372036854775808 are whole numbers past the signed 64-bit maximum,
  // 9223372036854775807, so they must be refused, not wrapped.
  for (const char* bad : {R"({"temperature": "0.7"})", R"({"top_k": 2.5})", R"({"eos_token_id": "2"})",
                          R"({"suppress_tokens": [1.5]})", R"({"top_k": true})", R"({"top_k": 1e19})",
                          R"({"eos_token_id": 9223372036854775808})", "[]", "{"})
    EXPECT_THROW(GenerationConfigFile::parse(bad), std::runtime_error) << bad;

  // A sampling value no 32-bit float holds is refused (converted it was an infinite temperature
  // the file never wrote); the largest float, values that round to zero and JSON5's own
  // infinity read as they are.
  for (const char* key : {"temperature", "top_p", "min_p", "repetition_penalty"}) {
    try {
      GenerationConfigFile::parse("{\"" + std::string(key) + "\": 1e300}");
      ADD_FAILURE() << key << ": accepted";
    } catch (const DecodingError& error) {
      EXPECT_EQ(error.kind(), DecodingError::Kind::dataCorrupted);
      EXPECT_EQ(std::string(error.what()), std::string(key) + ": Parsed JSON number <1e+300> does not fit in Float.");
    }
    // -4e38 lies past the largest float, about 3.4e38, on the negative side, so the range check
    // has to cover both signs.
    EXPECT_THROW(GenerationConfigFile::parse("{\"" + std::string(key) + "\": -4e38}"), DecodingError) << key;
  }
  EXPECT_EQ(GenerationConfigFile::parse(R"({"temperature": 3.4028234e38})").temperature, std::numeric_limits<float>::max());
  EXPECT_EQ(GenerationConfigFile::parse(R"({"temperature": 1e-300})").temperature, 0.0f);
  EXPECT_EQ(GenerationConfigFile::parse(R"({"temperature": Infinity})").temperature, std::numeric_limits<float>::infinity());

  // Token ids compare in order, stop strings as a set.
  EXPECT_NE(GenerationConfigFile::parse(R"({"eos_token_id": [1, 2]})"), GenerationConfigFile::parse(R"({"eos_token_id": [2, 1]})"));
  EXPECT_EQ(GenerationConfigFile::parse(R"({"stop": ["a", "b"]})"), GenerationConfigFile::parse(R"({"stop": ["b", "a"]})"));
}

TEST(ConfigGenerationFile, SamplingDefaultsReplaceOnlyWhatTheFileHas) {
  Sampling base;
  auto same = GenerationConfigFile::parse("{}").applyingSamplingDefaults(base);
  EXPECT_EQ(same.temperature, base.temperature);
  EXPECT_FALSE(same.repetitionPenalty);
  // A temperature of 0 is a value like any other and must replace 0.6; taking it for absent would
  // keep the default.
  auto applied = GenerationConfigFile::parse(R"({"top_k": 20, "repetition_penalty": 1.1, "temperature": 0})").applyingSamplingDefaults(base);
  EXPECT_EQ(applied.topK, 20);
  EXPECT_EQ(applied.temperature, 0.0f);
  EXPECT_EQ(applied.repetitionPenalty, 1.1f);
  EXPECT_EQ(applied.topP, 1.0f);
  EXPECT_EQ(applied.minP, 0.0f);
}
