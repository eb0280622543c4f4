import QtQuick

// Our own small icon set, drawn as paths: arrowUp, arrowDown, stop, xmark, checkmark, warning,
// bulb, bulbOff, hourglass, plus, eject.
Canvas {
    id: icon
    property string name: "xmark"
    property color color: "#555"
    property real lineWidth: 1.8
    implicitWidth: 16
    implicitHeight: 16
    onNameChanged: requestPaint()
    onColorChanged: requestPaint()
    onWidthChanged: requestPaint()
    onHeightChanged: requestPaint()

    onPaint: {
        const ctx = getContext("2d")
        ctx.reset()
        const w = width, h = height, s = Math.min(w, h)
        ctx.save()
        ctx.translate((w - s) / 2, (h - s) / 2)
        ctx.scale(s / 16, s / 16)
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = icon.lineWidth
        ctx.lineCap = "round"
        ctx.lineJoin = "round"
        ctx.beginPath()
        switch (icon.name) {
        case "arrowUp":
            ctx.moveTo(8, 13); ctx.lineTo(8, 3); ctx.moveTo(3.5, 7.5); ctx.lineTo(8, 3); ctx.lineTo(12.5, 7.5)
            ctx.stroke(); break
        case "arrowDown":
            ctx.moveTo(8, 3); ctx.lineTo(8, 13); ctx.moveTo(3.5, 8.5); ctx.lineTo(8, 13); ctx.lineTo(12.5, 8.5)
            ctx.stroke(); break
        case "stop":
            ctx.rect(4, 4, 8, 8); ctx.fill(); break
        case "xmark":
            ctx.moveTo(4, 4); ctx.lineTo(12, 12); ctx.moveTo(12, 4); ctx.lineTo(4, 12); ctx.stroke(); break
        case "plus":
            ctx.moveTo(8, 3); ctx.lineTo(8, 13); ctx.moveTo(3, 8); ctx.lineTo(13, 8); ctx.stroke(); break
        case "checkmark":
            ctx.arc(8, 8, 7, 0, 2 * Math.PI); ctx.fill()
            ctx.beginPath(); ctx.strokeStyle = "white"; ctx.lineWidth = 1.8
            ctx.moveTo(4.8, 8.2); ctx.lineTo(7, 10.4); ctx.lineTo(11.2, 5.8); ctx.stroke(); break
        case "warning":
            ctx.moveTo(8, 1.5); ctx.lineTo(15, 14); ctx.lineTo(1, 14); ctx.closePath(); ctx.fill()
            ctx.beginPath(); ctx.strokeStyle = "white"; ctx.lineWidth = 1.6
            ctx.moveTo(8, 6); ctx.lineTo(8, 9.5); ctx.stroke()
            ctx.beginPath(); ctx.fillStyle = "white"; ctx.arc(8, 11.7, 0.9, 0, 2 * Math.PI); ctx.fill(); break
        case "bulb":
        case "bulbOff":
            ctx.arc(8, 6.5, 4.5, Math.PI * 0.8, Math.PI * 2.2)
            ctx.lineTo(10, 12); ctx.lineTo(6, 12); ctx.closePath()
            if (icon.name === "bulb") ctx.fill(); else ctx.stroke()
            ctx.beginPath(); ctx.moveTo(6.3, 14); ctx.lineTo(9.7, 14); ctx.stroke()
            if (icon.name === "bulbOff") { ctx.beginPath(); ctx.moveTo(2, 2); ctx.lineTo(14, 14); ctx.stroke() }
            break
        case "hourglass":
            ctx.moveTo(4, 2); ctx.lineTo(12, 2); ctx.lineTo(8, 8); ctx.lineTo(12, 14); ctx.lineTo(4, 14)
            ctx.lineTo(8, 8); ctx.closePath(); ctx.stroke(); break
        case "eject":
            ctx.moveTo(8, 3); ctx.lineTo(13, 9); ctx.lineTo(3, 9); ctx.closePath(); ctx.fill()
            ctx.fillRect(3, 11, 10, 2); break
        }
        ctx.restore()
    }
}
