/*
 * Picks the window's renderer once per process: a choice in the environment ends the matter, else
 * a throwaway OpenGL context is asked for its renderer name, and a name that contains a known CPU
 * rasterizer's switches Qt Quick to software drawing.
 */
#include "App/Shell/SceneGraphBackend.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

namespace brindle {

bool SceneGraphBackend::isCpuRasterizer(std::string_view glRenderer) {
    std::string lower(glRenderer);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    // Mesa's llvmpipe and softpipe, and its older swrast ("Software Rasterizer").
    constexpr std::array<std::string_view, 4> names{"llvmpipe", "softpipe", "software rasterizer", "swrast"};
    return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return lower.find(n) != std::string::npos; });
}

std::string SceneGraphBackend::applyForThisProcess() {
    for (const char* choice : {"QT_QUICK_BACKEND", "QSG_RHI_BACKEND", "QMLSCENE_DEVICE"})
        if (const char* v = std::getenv(choice); v && *v) return "";
    QOpenGLContext context;
    if (!context.create()) return ""; // no OpenGL: Qt Quick chooses for itself
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    std::string renderer;
    if (surface.isValid() && context.makeCurrent(&surface)) {
        // glGetString can return null, which a std::string must not be built from. The name then
        // stays empty, matches no rasterizer, and Qt Quick keeps its own choice.
        if (const auto* name = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER))) renderer = name;
        context.doneCurrent();
    }
    // "llvmpipe (LLVM 15.0.7, 256 bits)" contains "llvmpipe" and goes on to the switch.
    if (!isCpuRasterizer(renderer)) return "";
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    return "software";
}

} // namespace brindle
