import QtQuick
import Qt5Compat.GraphicalEffects

// The soft shadow under a surface that floats over the window (the toast, a header panel, the
// running downloads). Declared just before its surface, at the surface's depth, so it lies under
// it. Only a GPU renderer draws it: the software renderer has no shader effects, and the surface
// is then shown without a shadow at no cost.
DropShadow {
    required property Item surface
    x: surface.x
    y: surface.y
    z: surface.z
    width: surface.width
    height: surface.height
    source: surface
    transparentBorder: true
    samples: 2 * radius + 1
    horizontalOffset: 0
    opacity: surface.opacity
    visible: surface.visible && GraphicsInfo.api !== GraphicsInfo.Software
}
