import QtQuick
import Qt5Compat.GraphicalEffects

// The soft shadow under a surface that floats over the window (the toast, a header panel, the
// running downloads). Declared just before its surface, at the surface's depth, so it lies under
// it. A GPU renderer blurs the surface's own shape; the software renderer, which has no shader
// effects, lays a few translucent rounded rectangles around it, each a little wider and fainter.
Item {
    id: shadow
    required property Item surface
    readonly property Item source: surface
    property real radius: 8
    property real horizontalOffset: 0
    property real verticalOffset: 0
    property color color: Qt.rgba(0, 0, 0, 0.2)
    readonly property bool software: GraphicsInfo.api === GraphicsInfo.Software
    readonly property real cornerRadius: surface && surface.radius !== undefined ? surface.radius : 0
    x: surface.x
    y: surface.y
    z: surface.z
    width: surface.width
    height: surface.height
    opacity: surface.opacity
    visible: surface.visible

    DropShadow {
        visible: !shadow.software
        anchors.fill: parent
        source: shadow.surface
        transparentBorder: true
        radius: shadow.radius
        samples: 2 * shadow.radius + 1
        horizontalOffset: shadow.horizontalOffset
        verticalOffset: shadow.verticalOffset
        color: shadow.color
    }
    Repeater {
        model: shadow.software ? 6 : 0
        Rectangle {
            required property int index
            // Three quarters of the blur's reach, in six steps; where they all overlap (at the
            // edge) the sum is half the colour's strength, as a blurred edge is.
            readonly property real spread: shadow.radius * 0.75 * (index + 1) / 6
            x: shadow.horizontalOffset - spread
            y: shadow.verticalOffset - spread
            width: shadow.width + 2 * spread
            height: shadow.height + 2 * spread
            radius: shadow.cornerRadius + spread
            color: Qt.rgba(shadow.color.r, shadow.color.g, shadow.color.b, shadow.color.a / 12)
        }
    }
}
