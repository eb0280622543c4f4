import QtQuick

// Where the keyboard is: a ring around the control it belongs to while Tab, Backtab or a shortcut
// has given that control the focus (a click shows none). The control's own corners are followed.
Rectangle {
    objectName: "focusRing"
    readonly property Item control: parent
    anchors.fill: parent
    anchors.margins: -2
    radius: control && control.background && control.background.radius !== undefined ? control.background.radius + 2 : 6
    color: "transparent"
    border.width: 2
    border.color: Theme.brandGreen
    visible: control !== null && control.visualFocus === true
    z: 10
    Accessible.ignored: true
}
