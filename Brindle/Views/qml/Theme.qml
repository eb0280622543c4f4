pragma Singleton
import QtQuick

// The window's colours (light variants).
QtObject {
    readonly property color brandGreen: Qt.rgba(62 / 255, 153 / 255, 121 / 255, 1)
    readonly property color sendGreen: Qt.rgba(62 / 255, 153 / 255, 121 / 255, 1)
    readonly property color detailBackground: "#ffffff"
    readonly property color cardFill: "#ffffff"
    readonly property color fieldFill: Qt.rgba(240 / 255, 240 / 255, 243 / 255, 1)
    readonly property color composerButtonFill: Qt.rgba(226 / 255, 226 / 255, 230 / 255, 1)
    readonly property color cardStroke: Qt.rgba(229 / 255, 229 / 255, 231 / 255, 1)
    readonly property color bubbleFill: Qt.rgba(246 / 255, 246 / 255, 247 / 255, 1)
    readonly property color subtitleGray: Qt.rgba(143 / 255, 143 / 255, 143 / 255, 1)
    readonly property color iconPurple: Qt.rgba(187 / 255, 63 / 255, 216 / 255, 1)
    readonly property color iconOrange: Qt.rgba(243 / 255, 144 / 255, 62 / 255, 1)
    readonly property color iconBlue: Qt.rgba(47 / 255, 124 / 255, 249 / 255, 1)
    readonly property color secondaryText: "#6e6e73"
    readonly property color tertiaryText: "#a1a1a6"
    readonly property color sidebarFill: "#f5f5f7"
}
