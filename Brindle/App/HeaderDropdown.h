#pragma once

// Which header panel of the window is open (model picker, prompt presets, attach), where each
// header button sits in the window, and which prompt preset is being edited. One per window.

#include "Engine/PromptPresets.h"

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace brindle {

struct WindowRect {
    double x = 0, y = 0, width = 0, height = 0;
    double maxX() const { return x + width; }
    double maxY() const { return y + height; }
    friend bool operator==(const WindowRect&, const WindowRect&) = default;
};

class HeaderDropdown {
public:
    enum class Kind { modelPicker, promptPresets, attach };
    static constexpr std::array<Kind, 3> allKinds{Kind::modelPicker, Kind::promptPresets, Kind::attach};

    static std::string name(Kind kind);
    static std::optional<Kind> kindNamed(const std::string& name);
    // The width of a kind's panel chrome.
    static double panelWidth(Kind kind);
    // The top-left corner of the panel for `kind` hung from its button at `anchor`. For the
    // attach panel it is the top-left of the 1-point strip from whose bottom the panel grows up.
    static std::pair<double, double> panelOrigin(Kind kind, const WindowRect& anchor);

    const std::optional<Kind>& open() const { return open_; }
    void setOpen(std::optional<Kind> kind);
    // Opens `kind`, closes it when it is open, or switches to it from another kind.
    void toggle(Kind kind);
    void close() { setOpen(std::nullopt); }

    std::optional<WindowRect> anchor(Kind kind) const { return anchors_[index(kind)]; }
    // Always notifies.
    void setAnchor(Kind kind, const WindowRect& frame);

    const std::optional<PromptPreset>& editingPrompt() const { return editingPrompt_; }
    void setEditingPrompt(std::optional<PromptPreset> preset);

    // Called after a change of the open kind, of an anchor, or of the preset in the editor.
    std::function<void()> onChange;

private:
    static std::size_t index(Kind kind) { return static_cast<std::size_t>(kind); }
    void changed() {
        if (onChange) onChange();
    }

    std::optional<Kind> open_;
    std::array<std::optional<WindowRect>, 3> anchors_{};
    std::optional<PromptPreset> editingPrompt_;
};

} // namespace brindle
