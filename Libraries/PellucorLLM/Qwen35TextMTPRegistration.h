#pragma once
// Makes the Qwen 3.5 multi-token-prediction drafter available to the drafter loader. Nothing
// calls this by itself: a host that offers the drafter calls it once before it loads one.
namespace pellucor::Qwen35TextMTPRegistration {

/// Registers creators for "qwen3_5_text", "qwen3_8_text", "qwen3_5", "qwen3_5_moe", "qwen3_8",
/// "qwen3_8_moe", "qwen3_5_mtp" and "qwen3_8_mtp" in MTPDrafterTypeRegistry::shared(), each
/// replacing an earlier creator of its type.
void registerDrafters();

} // namespace pellucor::Qwen35TextMTPRegistration
