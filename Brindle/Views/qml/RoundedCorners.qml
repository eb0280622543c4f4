import QtQuick

// Rounds the corners of the item it fills where no mask can (the software renderer has no
// shader effects): the four corners outside a rounded rectangle of `radius` are painted in
// `color`, the colour of what lies behind the item.
Canvas {
    id: caps
    property real radius: 8
    property color color: "white"
    visible: GraphicsInfo.api === GraphicsInfo.Software
    onRadiusChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()
    onPaint: {
        const g = getContext("2d")
        g.reset()
        const r = Math.min(radius, width / 2, height / 2)
        if (r <= 0) return
        g.fillStyle = color
        // Each corner: the square of side r less its quarter circle.
        const corners = [[0, 0, r, r, Math.PI], [width, 0, width - r, r, 1.5 * Math.PI],
                         [width, height, width - r, height - r, 0], [0, height, r, height - r, 0.5 * Math.PI]]
        for (const [cx, cy, ox, oy, start] of corners) {
            g.beginPath()
            g.moveTo(cx, cy)
            g.arc(ox, oy, r, start, start + 0.5 * Math.PI, false)
            g.closePath()
            g.fill()
        }
    }
}
