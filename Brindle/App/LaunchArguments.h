#pragma once

// The window's command-line switches for demonstrations and screenshots: sidebar state, a page,
// a stored conversation, a demonstration conversation and a forced appearance. Parsing only; the
// window acts on the result once, when it is first shown.

#include "App/AppRoute.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brindle {

struct LaunchArguments {
    // Demonstration conversations, in the order in which the switches are tested.
    enum class Seed {
        demoSSD, htmlPromptSSD, htmlPreviewSSD, moeDemoAnswer, moeDemoPrompt, q1Logic,
        markdownRegression, quenbyHTMLPreview, artifactPreview, demo
    };
    struct SeedSwitch {
        Seed seed;
        const char* flag;
        const char* modelID; // nullptr: the seed takes no model id
    };
    static const std::vector<SeedSwitch>& seedSwitches();

    std::optional<bool> sidebarCollapsed;   // "--sidebar-expanded" wins over "--sidebar-collapsed"
    std::optional<AppRoute> route;          // "--route settings|models"
    std::optional<std::int64_t> openChat;   // "--open-chat n", any integer; the window range-checks it
    std::vector<Seed> seeds;                // every seed switch present, in testing order
    std::optional<std::string> captureAppearance; // "light" or "dark"
    bool captureHideHistory = false;
    bool captureReleaseVideo = false;
    bool openPromptDropdown = false;
    bool openPromptEditor = false;
    bool expandArtifacts = false;           // "--expand-artifacts": cards open expanded, taller
    // "--route" and "--open-chat" as written that open nothing: each a sentence that says what to
    // write instead. The window prints them and shows them in its banner.
    std::vector<std::string> problems;
    std::optional<std::string> openChatText; // the value after "--open-chat", as written

    static LaunchArguments parse(const std::vector<std::string>& arguments);
    // A decimal integer: an optional sign, then digits only, within 64 bits.
    static std::optional<std::int64_t> parseInteger(std::string_view text);
    // The index of a conversation among `count`, when `openChat` names one.
    std::optional<std::size_t> openChatIndex(std::size_t count) const;
    // `problems`, and an "--open-chat" number that is not among `count` conversations.
    std::vector<std::string> problemsWith(std::size_t count) const;
};

} // namespace brindle
