// The chat conventions registry: the built-in DeepSeek-R1 and LFM2.5 resolvers, newest-first
// precedence of registered resolvers.
#include "PellucorCommon/Chat/ChatConventionsRegistry.h"

#include <gtest/gtest.h>

namespace pellucor {
namespace {

// The type counts as well as the name: an LFM2.5 name is accepted only with an lfm2 type, while
// the R1 names pass with qwen2, llama or an empty type.
TEST(ChatConventionsRegistry, BuiltInResolversAnswerReasoningOnly) {
  auto& shared = ChatConventionsRegistry::shared();
  const auto& thinking = ReasoningConfig::alwaysOnThinking();
  // No value, rather than a default format: the R1 name settles how the model reasons, not how it
  // writes tool calls.
  EXPECT_FALSE(shared.toolCallFormat("mlx-community/DeepSeek-R1-4bit", "deepseek_v3"));
  struct Case {
    const char* id;
    const char* type;
    bool thinks;
  };
  // Case is ignored in name and type, as DEEPSEEK-R1 and LFM2 show. For LFM2.5 the last non-empty
  // path piece must begin with the family name.
  const Case cases[] = {
      {"mlx-community/DeepSeek-R1-Distill-Qwen-7B-4bit", "qwen2", true},
      {"someone/DEEPSEEK-R1-whatever", "llama", true},
      {"x/Qwen-R1-Distill", "", true},
      {"LiquidAI/LFM2.5-2.6B-MLX", "LFM2", true},
      {"LiquidAI/LFM2.5-8B-A1B-MLX-4bit", "lfm2_moe", true},
      {"LFM2.5-1.2B-Thinking", "lfm2", true},          // no slash: judged whole
      {"LiquidAI/LFM2.5-2.6B-MLX/", "lfm2", true},      // trailing slash: the piece before it
      {"LiquidAI/LFM2.5-2.6B-MLX", "qwen3", false},     // another family
      {"LiquidAI/my-LFM2.5-2.6B", "lfm2", false},       // contains, does not begin with
      {"", "lfm2", false},
      {"mlx-community/Qwen3-4B-4bit", "qwen3", false},
  };
  for (const auto& c : cases) {
    auto answer = shared.reasoningConfig(c.id, c.type);
    EXPECT_EQ(answer.has_value(), c.thinks) << c.id;
    // EXPECT_EQ does not end the test, so a missing answer must be skipped before it is
    // dereferenced.
    if (answer) {
      EXPECT_EQ(*answer, thinking) << c.id;
    }
  }
}

// Answers every query whatever the id and type, so it hides any resolver asked after it and makes
// the order visible.
class Fixed final : public ChatConventionsResolving {
public:
  Fixed(ToolCallFormat format, ReasoningConfig reasoning) : format_(format), reasoning_(std::move(reasoning)) {}
  std::optional<ToolCallFormat> toolCallFormat(const std::string&, const std::string&) const override { return format_; }
  std::optional<ReasoningConfig> reasoningConfig(const std::string&, const std::string&) const override {
    return reasoning_;
  }

private:
  ToolCallFormat format_;
  ReasoningConfig reasoning_;
};

TEST(ChatConventionsRegistry, LaterResolversWin) {
  ChatConventionsRegistry registry({std::make_shared<DeepSeekR1ConventionsResolver>()});
  EXPECT_FALSE(registry.toolCallFormat("a/b", "llama"));
  registry.registerResolver(std::make_shared<Fixed>(ToolCallFormat::json, ReasoningConfig::gemma4()));
  EXPECT_EQ(registry.toolCallFormat("a/b", "llama"), ToolCallFormat::json);
  // The resolver given at construction is the one for DeepSeek-R1 names, yet the newer Fixed is
  // asked first and its answer stands.
  EXPECT_EQ(registry.reasoningConfig("org/DeepSeek-R1", ""), ReasoningConfig::gemma4());
  registry.registerResolver(std::make_shared<Fixed>(ToolCallFormat::llama3, ReasoningConfig::alwaysOnThinking()));
  EXPECT_EQ(registry.toolCallFormat("a/b", "llama"), ToolCallFormat::llama3);
  EXPECT_EQ(registry.reasoningConfig("a/b", ""), ReasoningConfig::alwaysOnThinking());
}

} // namespace
} // namespace pellucor
