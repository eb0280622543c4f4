#pragma once

// A page that can be pushed over the chat in the window's detail pane.

#include <optional>
#include <string>

namespace brindle {

struct AppRoute {
    enum class Kind { settings, models, modelFamily };

    Kind kind = Kind::settings;
    std::string familyID; // only for `modelFamily`

    static AppRoute settings() { return {Kind::settings, {}}; }
    static AppRoute models() { return {Kind::models, {}}; }
    static AppRoute modelFamily(std::string id) { return {Kind::modelFamily, std::move(id)}; }

    // "settings", "models" or "modelFamily:<id>": the form the views and launch arguments use.
    std::string name() const;
    static std::optional<AppRoute> fromName(const std::string& name);

    friend bool operator==(const AppRoute& a, const AppRoute& b) {
        return a.kind == b.kind && (a.kind != Kind::modelFamily || a.familyID == b.familyID);
    }
};

} // namespace brindle
