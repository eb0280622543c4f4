import QtQuick
import Brindle 1.0

// Our own small icon set, drawn as paths: arrowUp, arrowDown, arrowLeft, arrowRight, stop, xmark,
// checkmark, check, warning, bulb, bulbOff, hourglass, plus, eject, sidebar, gear, search, pencil,
// chevronRight, chevronDown, paperclip, photo, doc, folder, message, sparkles, palette, masks, code, brain, timer, cpu,
// drive, refresh, info, download, halfCircle, pencilCircle, compass, docRichtext, docOnDoc,
// squareArrowDown, lock, eject, trash, xmarkCircle, xmarkCircleFill. The paths are recorded as soon as the glyph is made (or changed) and painted
// with the frame that first shows it.
Item {
    id: icon
    property string name: "xmark"
    property color color: "#555"
    property real lineWidth: 1.8
    implicitWidth: 16
    implicitHeight: 16
    onNameChanged: draw()
    onColorChanged: draw()
    onLineWidthChanged: draw()
    Component.onCompleted: draw()

    GlyphCanvas { id: ctx; anchors.fill: parent }

    // In a 16-by-16 box, centred and scaled to the glyph's smaller side.
    function draw() {
        ctx.reset()
        ctx.strokeStyle = icon.color
        ctx.fillStyle = icon.color
        ctx.lineWidth = icon.lineWidth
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
        case "arrowLeft":
            ctx.moveTo(13, 8); ctx.lineTo(3, 8); ctx.moveTo(7.5, 3.5); ctx.lineTo(3, 8); ctx.lineTo(7.5, 12.5)
            ctx.stroke(); break
        case "arrowRight":
            ctx.moveTo(3, 8); ctx.lineTo(13, 8); ctx.moveTo(8.5, 3.5); ctx.lineTo(13, 8); ctx.lineTo(8.5, 12.5)
            ctx.stroke(); break
        case "check":
            ctx.moveTo(3.5, 8.5); ctx.lineTo(6.5, 11.5); ctx.lineTo(12.5, 4.5); ctx.stroke(); break
        case "sidebar":
            ctx.lineWidth = 1.4
            ctx.rect(1.5, 2.5, 13, 11); ctx.moveTo(6, 2.5); ctx.lineTo(6, 13.5); ctx.stroke(); break
        case "gear":
            ctx.lineWidth = 1.5
            for (let i = 0; i < 8; ++i) {
                const a = i * Math.PI / 4
                ctx.moveTo(8 + 4.5 * Math.cos(a), 8 + 4.5 * Math.sin(a)); ctx.lineTo(8 + 6.8 * Math.cos(a), 8 + 6.8 * Math.sin(a))
            }
            ctx.stroke(); ctx.beginPath(); ctx.arc(8, 8, 4.5, 0, 2 * Math.PI); ctx.stroke()
            ctx.beginPath(); ctx.arc(8, 8, 1.8, 0, 2 * Math.PI); ctx.stroke(); break
        case "search":
            ctx.lineWidth = 1.6
            ctx.arc(6.8, 6.8, 4.3, 0, 2 * Math.PI); ctx.moveTo(10, 10); ctx.lineTo(14, 14); ctx.stroke(); break
        case "pencil":
            ctx.lineWidth = 1.4
            ctx.moveTo(3, 13); ctx.lineTo(3.6, 10.4); ctx.lineTo(11, 3); ctx.lineTo(13, 5); ctx.lineTo(5.6, 12.4)
            ctx.closePath(); ctx.stroke(); break
        case "pencilCircle":
            ctx.lineWidth = 1.3
            ctx.arc(8, 8, 6.8, 0, 2 * Math.PI); ctx.stroke(); ctx.beginPath()
            ctx.moveTo(5, 11); ctx.lineTo(5.4, 9.4); ctx.lineTo(9.8, 5); ctx.lineTo(11, 6.2); ctx.lineTo(6.6, 10.6)
            ctx.closePath(); ctx.stroke(); break
        case "chevronRight":
            ctx.moveTo(6, 3); ctx.lineTo(11, 8); ctx.lineTo(6, 13); ctx.stroke(); break
        case "chevronDown":
            ctx.moveTo(3, 6); ctx.lineTo(8, 11); ctx.lineTo(13, 6); ctx.stroke(); break
        case "paperclip":
            ctx.lineWidth = 1.3
            ctx.moveTo(9.5, 5); ctx.lineTo(9.5, 10.5); ctx.arc(8.25, 10.5, 1.25, 0, Math.PI, false)
            ctx.lineTo(7, 3.5); ctx.arc(9.25, 3.5, 2.25, Math.PI, 0, false); ctx.lineTo(11.5, 11.5)
            ctx.arc(8, 11.5, 3.5, 0, Math.PI, false); ctx.lineTo(4.5, 5); ctx.stroke(); break
        case "photo":
            ctx.lineWidth = 1.4
            ctx.rect(1.5, 3, 13, 10); ctx.moveTo(2, 12); ctx.lineTo(6, 8); ctx.lineTo(9, 11); ctx.lineTo(11, 9)
            ctx.lineTo(14, 12); ctx.stroke(); ctx.beginPath(); ctx.arc(10.5, 6, 1.2, 0, 2 * Math.PI); ctx.fill(); break
        case "doc":
            ctx.lineWidth = 1.4
            ctx.moveTo(3.5, 1.5); ctx.lineTo(9.5, 1.5); ctx.lineTo(12.5, 4.5); ctx.lineTo(12.5, 14.5); ctx.lineTo(3.5, 14.5)
            ctx.closePath(); ctx.moveTo(5.5, 8); ctx.lineTo(10.5, 8); ctx.moveTo(5.5, 11); ctx.lineTo(10.5, 11)
            ctx.stroke(); break
        case "folder":
            ctx.lineWidth = 1.4
            ctx.moveTo(1.5, 3.5); ctx.lineTo(6, 3.5); ctx.lineTo(7.5, 5); ctx.lineTo(14.5, 5); ctx.lineTo(14.5, 13)
            ctx.lineTo(1.5, 13); ctx.closePath(); ctx.stroke(); break
        case "message":
            ctx.moveTo(4, 2.5); ctx.lineTo(12, 2.5); ctx.quadraticCurveTo(14.5, 2.5, 14.5, 5); ctx.lineTo(14.5, 9)
            ctx.quadraticCurveTo(14.5, 11.5, 12, 11.5); ctx.lineTo(7.5, 11.5); ctx.lineTo(4, 14.2); ctx.lineTo(4.6, 11.5)
            ctx.quadraticCurveTo(1.5, 11.5, 1.5, 9); ctx.lineTo(1.5, 5); ctx.quadraticCurveTo(1.5, 2.5, 4, 2.5)
            ctx.closePath(); ctx.stroke(); break
        case "sparkles":
            ctx.moveTo(7, 1.5); ctx.quadraticCurveTo(7.6, 6.4, 12.5, 7); ctx.quadraticCurveTo(7.6, 7.6, 7, 12.5)
            ctx.quadraticCurveTo(6.4, 7.6, 1.5, 7); ctx.quadraticCurveTo(6.4, 6.4, 7, 1.5); ctx.fill()
            ctx.beginPath(); ctx.arc(12.5, 12.5, 1.5, 0, 2 * Math.PI); ctx.fill(); break
        case "palette":
            ctx.lineWidth = 1.4
            ctx.arc(8, 8, 6.5, 0.3, 2 * Math.PI - 0.3); ctx.quadraticCurveTo(11, 9, 14, 10); ctx.stroke()
            ctx.beginPath(); ctx.arc(5, 6, 1, 0, 2 * Math.PI); ctx.arc(8, 4.5, 1, 0, 2 * Math.PI); ctx.fill()
            ctx.beginPath(); ctx.arc(5.5, 10, 1, 0, 2 * Math.PI); ctx.fill(); break
        case "masks":
            ctx.lineWidth = 1.4
            ctx.arc(6, 7, 4.5, 0, 2 * Math.PI); ctx.stroke(); ctx.beginPath(); ctx.arc(10.5, 9.5, 4, 0, 2 * Math.PI)
            ctx.stroke(); break
        case "code":
            ctx.moveTo(5, 4); ctx.lineTo(1.5, 8); ctx.lineTo(5, 12); ctx.moveTo(11, 4); ctx.lineTo(14.5, 8)
            ctx.lineTo(11, 12); ctx.moveTo(9.5, 2.5); ctx.lineTo(6.5, 13.5); ctx.stroke(); break
        case "brain":
            ctx.lineWidth = 1.4
            ctx.arc(5.5, 6, 3.5, Math.PI * 0.5, Math.PI * 1.9); ctx.arc(10.5, 6, 3.5, Math.PI * 1.1, Math.PI * 2.5)
            ctx.arc(8, 10.5, 4, 0, Math.PI); ctx.closePath(); ctx.moveTo(8, 3); ctx.lineTo(8, 14.5); ctx.stroke(); break
        case "timer":
            ctx.lineWidth = 1.5
            ctx.arc(8, 9, 6, 0, 2 * Math.PI); ctx.moveTo(8, 9); ctx.lineTo(8, 5.5); ctx.moveTo(6, 1.5); ctx.lineTo(10, 1.5)
            ctx.stroke(); break
        case "cpu":
            ctx.lineWidth = 1.4
            ctx.rect(3.5, 3.5, 9, 9); ctx.rect(6, 6, 4, 4)
            for (let i = 0; i < 3; ++i) {
                const p = 5.5 + i * 2.5
                ctx.moveTo(p, 1); ctx.lineTo(p, 3.5); ctx.moveTo(p, 12.5); ctx.lineTo(p, 15)
                ctx.moveTo(1, p); ctx.lineTo(3.5, p); ctx.moveTo(12.5, p); ctx.lineTo(15, p)
            }
            ctx.stroke(); break
        case "drive":
            ctx.lineWidth = 1.4
            ctx.rect(1.5, 5, 13, 7); ctx.stroke(); ctx.beginPath(); ctx.arc(11.5, 8.5, 1, 0, 2 * Math.PI); ctx.fill(); break
        case "refresh":
            ctx.lineWidth = 1.6
            // Three quarters of a circle, open at the top right, with the arrow head at its end.
            ctx.arc(8, 8, 5.5, 0, Math.PI * 1.5); ctx.stroke(); ctx.beginPath()
            ctx.moveTo(7.5, 0); ctx.lineTo(11, 2.5); ctx.lineTo(7.5, 5); ctx.closePath(); ctx.fill(); break
        case "info":
            ctx.lineWidth = 1.4
            ctx.arc(8, 8, 6.5, 0, 2 * Math.PI); ctx.moveTo(8, 7); ctx.lineTo(8, 11.5); ctx.stroke()
            ctx.beginPath(); ctx.arc(8, 4.8, 0.9, 0, 2 * Math.PI); ctx.fill(); break
        case "download":
            ctx.moveTo(8, 2); ctx.lineTo(8, 10); ctx.moveTo(4.5, 6.5); ctx.lineTo(8, 10); ctx.lineTo(11.5, 6.5)
            ctx.moveTo(3, 13.5); ctx.lineTo(13, 13.5); ctx.stroke(); break
        case "halfCircle":
            ctx.lineWidth = 1.4
            ctx.arc(8, 8, 6.5, 0, 2 * Math.PI); ctx.stroke(); ctx.beginPath()
            ctx.arc(8, 8, 6.5, Math.PI * 0.5, Math.PI * 1.5); ctx.closePath(); ctx.fill(); break
        case "compass":
            ctx.lineWidth = 1.4
            ctx.arc(8, 8, 6.5, 0, 2 * Math.PI); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(11, 5); ctx.lineTo(9, 9); ctx.lineTo(5, 11); ctx.lineTo(7, 7); ctx.closePath(); ctx.fill()
            break
        case "docRichtext":
            ctx.lineWidth = 1.4
            ctx.moveTo(3.5, 1.5); ctx.lineTo(9.5, 1.5); ctx.lineTo(12.5, 4.5); ctx.lineTo(12.5, 14.5); ctx.lineTo(3.5, 14.5)
            ctx.closePath(); ctx.stroke()
            ctx.beginPath(); ctx.rect(5.5, 5.5, 3, 3); ctx.fill()
            ctx.beginPath(); ctx.moveTo(5.5, 10.5); ctx.lineTo(10.5, 10.5); ctx.moveTo(5.5, 12.5); ctx.lineTo(10.5, 12.5); ctx.stroke()
            break
        case "docOnDoc":
            ctx.lineWidth = 1.4
            ctx.moveTo(3, 11); ctx.lineTo(2.5, 11); ctx.lineTo(2.5, 1.5); ctx.lineTo(10, 1.5); ctx.lineTo(10, 2.5); ctx.stroke()
            ctx.beginPath(); ctx.rect(5.5, 4.5, 8, 10); ctx.stroke()
            break
        case "squareArrowDown":
            ctx.lineWidth = 1.4
            ctx.moveTo(5.5, 5.5); ctx.lineTo(3, 5.5); ctx.lineTo(3, 14.5); ctx.lineTo(13, 14.5); ctx.lineTo(13, 5.5); ctx.lineTo(10.5, 5.5)
            ctx.moveTo(8, 1.5); ctx.lineTo(8, 10.5); ctx.moveTo(5.5, 8); ctx.lineTo(8, 10.5); ctx.lineTo(10.5, 8); ctx.stroke()
            break
        case "lock":
            ctx.moveTo(5, 7.5); ctx.lineTo(5, 5); ctx.arc(8, 5, 3, Math.PI, 0); ctx.lineTo(11, 7.5); ctx.stroke()
            ctx.beginPath(); ctx.fillRect(3, 7.5, 10, 7); break
        case "trash":
            ctx.lineWidth = 1.4
            ctx.moveTo(2, 4); ctx.lineTo(14, 4); ctx.moveTo(6, 4); ctx.lineTo(6, 2); ctx.lineTo(10, 2); ctx.lineTo(10, 4)
            ctx.moveTo(3.5, 4); ctx.lineTo(4.5, 14.5); ctx.lineTo(11.5, 14.5); ctx.lineTo(12.5, 4)
            ctx.moveTo(6.5, 7); ctx.lineTo(6.8, 12); ctx.moveTo(9.5, 7); ctx.lineTo(9.2, 12); ctx.stroke(); break
        case "xmarkCircle":
            ctx.lineWidth = 1.4
            ctx.arc(8, 8, 6.5, 0, 2 * Math.PI); ctx.stroke()
            ctx.beginPath(); ctx.moveTo(5.5, 5.5); ctx.lineTo(10.5, 10.5); ctx.moveTo(10.5, 5.5); ctx.lineTo(5.5, 10.5)
            ctx.stroke(); break
        case "xmarkCircleFill":
            ctx.arc(8, 8, 7, 0, 2 * Math.PI); ctx.fill()
            ctx.beginPath(); ctx.strokeStyle = "white"; ctx.lineWidth = 1.8
            ctx.moveTo(5.5, 5.5); ctx.lineTo(10.5, 10.5); ctx.moveTo(10.5, 5.5); ctx.lineTo(5.5, 10.5); ctx.stroke(); break
        case "eject":
            ctx.moveTo(8, 3); ctx.lineTo(13, 9); ctx.lineTo(3, 9); ctx.closePath(); ctx.fill()
            ctx.fillRect(3, 11, 10, 2); break
        }
    }
}
