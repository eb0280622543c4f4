#pragma once

// How Qt Quick draws the window. Where OpenGL is only a CPU rasterizer (Mesa's llvmpipe, softpipe
// or swrast: a machine or virtual machine without a GPU driver), every frame of the window is
// drawn whole by the rasterizer's threads, on the cores a model's answer is computed on, and each
// of those threads that takes a core holds up the engine's workers waiting for it. Qt Quick's own
// software renderer draws on one thread and only what changed, so there the window takes it.
// The user's choice (QT_QUICK_BACKEND, QSG_RHI_BACKEND) is kept.

#include <string>
#include <string_view>

namespace brindle {

struct SceneGraphBackend {
    // True for the GL_RENDERER string of an OpenGL implementation that draws on the CPU.
    static bool isCpuRasterizer(std::string_view glRenderer);

    // The software renderer when this process's OpenGL is a CPU rasterizer (probed with a small
    // offscreen context) and the user chose nothing; call with the application object made and
    // before any window. Returns the renderer's name when it switched, else "".
    static std::string applyForThisProcess();
};

} // namespace brindle
