#pragma once

// One piece of a reply: a run of Markdown or an artifact.

#include "Rendering/Artifact.h"

#include <cstdint>
#include <string>

namespace brindle {

struct RenderBlock {
    enum class Kind { markdown, artifact };

    Kind kind = Kind::markdown;
    std::int64_t markdownId = 0; ///< for markdown blocks
    std::string text;            ///< for markdown blocks: the run's text, untrimmed
    Artifact artifact;           ///< for artifact blocks

    static RenderBlock markdown(std::int64_t id, std::string text) {
        RenderBlock b;
        b.kind = Kind::markdown;
        b.markdownId = id;
        b.text = std::move(text);
        return b;
    }
    static RenderBlock makeArtifact(Artifact a) {
        RenderBlock b;
        b.kind = Kind::artifact;
        b.artifact = std::move(a);
        return b;
    }

    std::int64_t id() const { return kind == Kind::markdown ? markdownId : artifact.id; }
    bool isMarkdown() const { return kind == Kind::markdown; }

    bool operator==(const RenderBlock& o) const {
        if (kind != o.kind) return false;
        return kind == Kind::markdown ? (markdownId == o.markdownId && text == o.text) : artifact == o.artifact;
    }
};

} // namespace brindle
