import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The short-lived notice of a model switch or a thinking change.
Rectangle {
    id: toast
    objectName: "toast"
    visible: opacity > 0
    opacity: chat.toastText.length > 0 ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 250; easing.type: Easing.OutQuad } }
    // It comes down from above the top edge as it fades in, and goes back up as it fades out.
    property real slide: chat.toastText.length > 0 ? 0 : -(y + height)
    Behavior on slide { NumberAnimation { duration: 250; easing.type: Easing.OutQuad } }
    transform: Translate { objectName: "toastSlide"; y: toast.slide }
    implicitWidth: row.implicitWidth + 28
    implicitHeight: row.implicitHeight + 20
    radius: height / 2
    color: Theme.cardFill
    border.color: Theme.cardStroke
    property string shownText: ""
    Connections {
        target: chat
        function onChanged() { if (chat.toastText.length > 0) toast.shownText = chat.toastText }
    }

    RowLayout {
        id: row
        anchors.centerIn: parent
        spacing: 8
        Glyph {
            name: chat.toastIcon === "checkmark" ? "checkmark" : chat.toastIcon
            color: chat.toastIcon === "checkmark" ? Theme.brandGreen
                   : (chat.toastIcon === "bulb" ? Theme.iconPurple : Theme.secondaryText)
        }
        Label { text: toast.shownText; font.pixelSize: 14; font.weight: Font.DemiBold }
    }
}
