// Settling a model's tool-call format from its directory.
#include "PellucorCommon/Tool/ToolCallFormat.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace pellucor;
namespace fs = std::filesystem;

namespace {
// Checks how a model's tool-call format is settled from two files in its directory,
// tokenizer_config.json and chat_template.jinja, and from the format the caller declares. A block
// builds a throwaway directory with this class, writes the files its case needs, and calls
// resolve, which hands the path to resolvedToolCallFormat. A recognised parser type outranks a
// template, and the configuration's template outranks the template file. The declared format is
// the fallback, though some declared formats also hold against a template. The last test needs no
// directory and counts the calls of earlier messages.
class ModelDirectory {
public:
  ModelDirectory() {
    path_ = fs::path(BRINDLE_BINARY_DIR) / "tool-format-tests" / std::to_string(counter_++);
    // The counter starts at 0 in each process, so a directory with this number may remain from a
    // run that was cut short. A leftover template in it would change the result.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ModelDirectory() { fs::remove_all(path_); }
  ModelDirectory& write(const std::string& name, const std::string& content) {
    // The temporary stream closes at the end of this statement, so the content is written out
    // before resolve reads it. Writing the same name again replaces the file.
    std::ofstream(path_ / name, std::ios::binary) << content;
    return *this;
  }
  std::optional<ToolCallFormat> resolve(std::optional<ToolCallFormat> declared) const {
    return resolvedToolCallFormat(path_, declared);
  }
  const fs::path& path() const { return path_; }

private:
  fs::path path_;
  static inline int counter_ = 0;
};
} // namespace

TEST(ToolCallFormatInference, Precedence) {
  using F = ToolCallFormat;
  {
    ModelDirectory d;
    d.write("tokenizer_config.json", R"({"tool_parser_type":"Qwen3_Coder"})");
    // The parser type matches despite its capitals and beats a declared qwen35, which a template
    // alone does not do further down.
    EXPECT_EQ(d.resolve(F::qwen35), F::xmlFunction);
  }
  {
    ModelDirectory d;
    d.write("tokenizer_config.json", R"({"tool_parser_type":"qwen3_5","chat_template":"<tool_call> {{ tool_call.name }}"})");
    // The parser type "qwen3_5" does not decide here: with nothing declared, the template's
    // tool_call.name gives json, and a declared qwen35 stays.
    EXPECT_EQ(d.resolve(std::nullopt), F::json);
    EXPECT_EQ(d.resolve(F::qwen35), F::qwen35);
  }
  {
    ModelDirectory d;
    d.write("chat_template.jinja", "<tool_call>\n<function=x>");
    EXPECT_EQ(d.resolve(std::nullopt), F::xmlFunction);
    // These declared formats hold against a template that points to xmlFunction, whereas llama3
    // gives way to a template at the end of this test.
    for (auto keep : {F::qwen35, F::zori, F::gptOSS}) EXPECT_EQ(d.resolve(keep), keep);
  }
  {
    ModelDirectory d;
    d.write("chat_template.jinja", "{{ '<tool_call>\\\\n<function=' }}");
    // The argument holds a backslash and the letter n, not a line feed, as happens when a template
    // writes the break inside a quoted string.
    EXPECT_EQ(inferredToolCallFormat("<tool_call>\\n<function="), F::xmlFunction);
  }
  // The text also holds the markers that mean json, so the more specific marker has to win.
  EXPECT_EQ(inferredToolCallFormat("<minimax:tool_call> <tool_call> tool_call.name"), F::minimaxM2);
  EXPECT_FALSE(inferredToolCallFormat("<|tool_call> only"));
  EXPECT_EQ(inferredToolCallFormat("<function name=\"x\" <param name=\""), F::miniCPM5);
  {
    ModelDirectory d;
    d.write("tokenizer_config.json",
            R"({"chat_template":[{"name":"default","template":"[TOOL_CALLS]"},{"name":"tool_use","template":"<arg_key>"}]})");
    // The tool_use entry is chosen although default comes first; default would have given mistral.
    EXPECT_EQ(d.resolve(std::nullopt), F::glm4);
  }
  {
    ModelDirectory d;
    d.write("tokenizer_config.json", R"({"chat_template":[{"name":"other","template":"[TOOL_CALLS]"}]})")
        .write("chat_template.jinja", "<start_function_call>");
    // An entry named neither default nor tool_use is passed over, so the file template decides.
    EXPECT_EQ(d.resolve(std::nullopt), F::gemma);
  }
  {
    ModelDirectory d;
    d.write("tokenizer_config.json", R"({"chat_template":"<arg_key>"})").write("chat_template.jinja", "[TOOL_CALLS]");
    EXPECT_EQ(d.resolve(std::nullopt), F::glm4);
  }
  // A "chat_template" that does not decode makes the whole configuration file count as absent,
  // its parser type included: the file template and then the declared format decide.
  for (const char* chatTemplate : {R"([{"name":"tool_use"}])", R"(["<arg_key>"])", R"(7)", R"({"template":"x"})",
                                   R"([{"name":"default","template":"<arg_key>"},{"name":"x","template":1}])"}) {
    SCOPED_TRACE(chatTemplate);
    ModelDirectory d;
    d.write("tokenizer_config.json", std::string(R"({"tool_parser_type":"mistral","chat_template":)") + chatTemplate + "}");
    EXPECT_EQ(d.resolve(F::llama3), F::llama3);
    d.write("chat_template.jinja", "<start_function_call>");
    EXPECT_EQ(d.resolve(std::nullopt), F::gemma);
  }
  {
    // Null counts as missing; an empty list gives no template but keeps the parser type.
    ModelDirectory d;
    d.write("tokenizer_config.json", R"({"tool_parser_type":"mistral","chat_template":null})");
    EXPECT_EQ(d.resolve(std::nullopt), F::mistral);
    d.write("tokenizer_config.json", R"({"tool_parser_type":null,"chat_template":[]})").write("chat_template.jinja", "<arg_key>");
    EXPECT_EQ(d.resolve(std::nullopt), F::glm4);
  }
  {
    // Both files are read whole, however long.
    ModelDirectory d;
    // 17u << 20 is 17,825,792 spaces, so a reader that stopped within the first 17 MiB would miss
    // the marker.
    d.write("chat_template.jinja", std::string(17u << 20, ' ') + "<|tool_list_start|>");
    EXPECT_EQ(d.resolve(std::nullopt), F::lfm2);
  }
  {
    ModelDirectory d;
    d.write("tokenizer_config.json", R"({"tool_parser_type":5,"chat_template":"<arg_key>"})")
        .write("chat_template.jinja", "[TOOL_CALLS]");
    // A parser type that is not a string discards the configuration's template as well: its
    // <arg_key> would have given glm4.
    EXPECT_EQ(d.resolve(std::nullopt), F::mistral);
  }
  {
    ModelDirectory d;
    EXPECT_EQ(d.resolve(std::nullopt), std::nullopt);
    EXPECT_EQ(d.resolve(F::llama3), F::llama3);
    d.write("chat_template.jinja", "nothing known");
    EXPECT_EQ(d.resolve(std::nullopt), std::nullopt);
  }
  {
    ModelDirectory d;
    d.write("tokenizer_config.json", "not json").write("chat_template.jinja", "<|tool_list_start|>");
    EXPECT_EQ(d.resolve(std::nullopt), F::lfm2);
  }
  {
    // A template file that is not UTF-8 text is no template: the declared format stands.
    ModelDirectory d;
    // 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it. The later write ends in the
    // valid pair 0xC3 0xA9, and the same marker then beats llama3.
    d.write("chat_template.jinja", "<|tool_list_start|>\xC3(");
    EXPECT_EQ(d.resolve(F::llama3), F::llama3);
    EXPECT_EQ(d.resolve(std::nullopt), std::nullopt);
    d.write("chat_template.jinja", "<|tool_list_start|> \xC3\xA9");
    EXPECT_EQ(d.resolve(F::llama3), F::lfm2);
  }
}

#include "PellucorCommon/Tool/ToolCallFormatDecoding.h"

TEST(ToolCallFormatDecoding, StructuredToolCallCount) {
  using M = ToolCallMessageSummary;
  std::vector<M> messages = {{M::Role::assistant, 3}, {M::Role::assistant, 1},    {M::Role::assistant, 0},
                             {M::Role::user, 1},      {M::Role::system, 2},       {M::Role::tool, std::nullopt},
                             {M::Role::assistant, std::nullopt}};
  // For zori the calls of the assistant messages are added up, 3 + 1 + 0 = 4; a missing count adds
  // nothing and other roles are ignored.
  EXPECT_EQ(promptCacheStructuredToolCallCount(ToolCallFormat::zori, messages), 4);
  // For gptOSS the result is the number of assistant messages with at least one call, here those
  // with 3 and 1.
  EXPECT_EQ(promptCacheStructuredToolCallCount(ToolCallFormat::gptOSS, messages), 2);
  for (auto f : allToolCallFormats)
    if (f != ToolCallFormat::zori && f != ToolCallFormat::gptOSS) {
      EXPECT_EQ(promptCacheStructuredToolCallCount(f, messages), 0) << rawValue(f);
    }
}
