import QtQuick

// Where the keyboard is: a ring around the control it belongs to while Tab, Backtab or a shortcut
// has given that control the focus (a click shows none). The control's own corners are followed,
// and a thin line of the page's colour between the ring and the control keeps the ring apart
// from a control filled with the same green.
Rectangle {
    id: ring
    objectName: "focusRing"
    readonly property Item control: parent
    readonly property real controlRadius: control && control.background && control.background.radius !== undefined
                                          ? control.background.radius : 4
    anchors.fill: parent
    anchors.margins: -3
    radius: controlRadius + 3
    color: "transparent"
    border.width: 2
    border.color: Theme.brandGreen
    visible: control !== null && control.visualFocus === true
    z: 10
    Accessible.ignored: true
    Rectangle {
        anchors.fill: parent
        anchors.margins: 2
        radius: ring.controlRadius + 1
        color: "transparent"
        border.width: 1
        border.color: Theme.detailBackground
    }
}
