#pragma once
// Makes the LFM2 block drafter available to the drafter loader. Nothing calls this by itself: a
// host that offers the drafter calls it once before it loads one.
namespace pellucor::LFM2DSparkRegistration {

/// Adds an entry for model type "qwen3" to MTPDrafterTypeRegistry::shared() that accepts a
/// config.json whose "architectures" lists "Lfm2DSparkDraftModel". Calling it again adds nothing.
void registerDrafter();

} // namespace pellucor::LFM2DSparkRegistration
