import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The rounded search field: a magnifying glass and a borderless text field on a filled capsule.
// In ring-on-focus-only mode it draws a focus ring only while focused, gives up focus on a click
// outside it, and drops the focus a new window gives it unless the user typed within 0.3 s.
Rectangle {
    id: field
    property string placeholder: "Search"
    property alias text: input.text
    property real verticalPadding: 7
    property real horizontalPadding: 8
    property bool ringOnFocusOnly: true
    property string accessibilityIdentifier: ""
    property color chromeForeground: Theme.sidebarMeta
    readonly property bool focused: input.activeFocus

    implicitHeight: input.implicitHeight + 2 * verticalPadding
    radius: Math.min(24, height / 2)
    color: Theme.fieldFill
    border.color: Theme.cardStroke
    border.width: 1

    function clearFocus() { input.focus = false }

    RowLayout {
        anchors.fill: parent
        anchors.leftMargin: field.horizontalPadding
        anchors.rightMargin: field.horizontalPadding
        spacing: 6
        Glyph { name: "search"; color: field.chromeForeground; implicitWidth: 13; implicitHeight: 13 }
        LineField {
            id: input
            // The field this text field belongs to, for the window's click-outside watcher.
            readonly property Item studioSearchField: field
            objectName: field.accessibilityIdentifier !== "" ? field.accessibilityIdentifier
                                                             : field.objectName !== "" ? field.objectName + "Input" : ""
            Layout.fillWidth: true
            placeholderText: field.placeholder
            Accessible.name: field.placeholder
            font.pixelSize: 13
            edgePadding: 0
            topPadding: 0
            bottomPadding: 0
            background: null
            onTextChanged: if (text !== "") launchFocus.stop()
            // Escape clears what was typed, as a desktop's search fields do; in an empty field
            // the key goes on as before.
            Keys.onEscapePressed: (event) => {
                event.accepted = text !== ""
                if (event.accepted) clear()
            }
        }
    }

    // The focus ring.
    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: "transparent"
        border.width: 1
        border.color: Qt.rgba(Theme.primaryText.r, Theme.primaryText.g, Theme.primaryText.b, 0.22)
        visible: field.ringOnFocusOnly && field.focused
    }

    // The focus a newly shown window gives its first field is dropped unless the user typed.
    Timer {
        id: launchFocus
        objectName: "launchFocus"
        interval: 300
        onTriggered: if (input.text === "") input.focus = false
    }
    Component.onCompleted: if (ringOnFocusOnly) launchFocus.start()
}
