#pragma once

// The artifact card's logic, apart from its QML: the tabs, the content-area height, the file name
// suggested when saving, and the save itself. Plain C++ (the writer uses Qt Core's QSaveFile
// inside its source only), so it is tested without a window.

#include "Rendering/Artifact.h"

#include <optional>
#include <string>
#include <string_view>

namespace brindle {

struct ExpandableArtifactCard {
    /// The segments of the card's control row, in order; the raw value is the segment's label.
    enum class Tab { preview, code };
    static const char* label(Tab tab) { return tab == Tab::preview ? "Preview" : "Code"; }
    /// The tab a card opens on each time it comes on screen: code for code, else the preview.
    static Tab initialTab(Artifact::Kind kind) { return kind == Artifact::Kind::code ? Tab::code : Tab::preview; }

    static constexpr int contentHeight = 340;
    static constexpr int expandedContentHeight = 420; ///< launched with "--expand-artifacts"
    static constexpr int collapsedMaxWidth = 420;

    /// A file-name stem from a title: lower-cased (full Unicode), every user-perceived character
    /// that is neither a letter nor a number (any script) becomes "-", runs of "-" collapse and
    /// none is left at either end; "artifact" when nothing is left. Longer than
    /// `maxSlugBytes` UTF-8 bytes, it is cut at a character boundary.
    static std::string slug(std::string_view title);
    static constexpr std::size_t maxSlugBytes = 200;

    /// `slug(title)`, ".", and the kind's (or language's) extension.
    static std::string suggestedFileName(const Artifact& artifact);

    /// Writes `content` to `path` byte for byte, atomically: a temporary file beside the target
    /// replaces it only once fully written, so a failed save leaves an existing file as it was.
    /// Nothing on success; otherwise the system's description of the failure (possibly empty).
    static std::optional<std::string> save(const std::string& path, std::string_view content);
};

} // namespace brindle
