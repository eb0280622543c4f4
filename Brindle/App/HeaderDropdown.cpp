/*
 * Tracks one window's header panels and reports changes through `onChange`. A single optional
 * holds the open kind, so opening one panel replaces another, and `toggle` goes through `setOpen`.
 */
#include "App/HeaderDropdown.h"

#include <algorithm>

namespace brindle {

std::string HeaderDropdown::name(Kind kind) {
    switch (kind) {
    case Kind::modelPicker: return "modelPicker";
    case Kind::promptPresets: return "promptPresets";
    case Kind::attach: return "attach";
    }
    return {};
}

std::optional<HeaderDropdown::Kind> HeaderDropdown::kindNamed(const std::string& name) {
    for (auto k : allKinds)
        if (HeaderDropdown::name(k) == name) return k;
    return std::nullopt;
}

double HeaderDropdown::panelWidth(Kind kind) {
    switch (kind) {
    case Kind::modelPicker: return 270;
    case Kind::promptPresets: return 175;
    case Kind::attach: return 200;
    }
    return 0;
}

std::pair<double, double> HeaderDropdown::panelOrigin(Kind kind, const WindowRect& anchor) {
    if (kind == Kind::attach) return {anchor.x, anchor.y - 8};
    // Lines up the right edges but keeps 8 from the window's left: a model picker whose button
    // ends at 430 starts at 160, while one ending at 140 would start at -130 and is put at 8.
    return {std::max(anchor.maxX() - panelWidth(kind), 8.0), anchor.maxY() + 6};
}

void HeaderDropdown::setOpen(std::optional<Kind> kind) {
    // Setting the current value again notifies nobody.
    if (kind == open_) return;
    open_ = kind;
    changed();
}

void HeaderDropdown::toggle(Kind kind) { setOpen(open_ == kind ? std::nullopt : std::optional<Kind>(kind)); }

void HeaderDropdown::setAnchor(Kind kind, const WindowRect& frame) {
    anchors_[index(kind)] = frame;
    changed();
}

void HeaderDropdown::setEditingPrompt(std::optional<PromptPreset> preset) {
    if (preset == editingPrompt_) return;
    editingPrompt_ = preset;
    changed();
}

} // namespace brindle
