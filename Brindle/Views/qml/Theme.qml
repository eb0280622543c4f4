pragma Singleton
import QtQuick

// The window's palette, light and dark, the Studio font sizes, and the shared geometry. `dark` is
// bound by the window to the appearance setting; every colour follows it.
QtObject {
    property bool dark: false

    function rgb(r, g, b, a) { return Qt.rgba(r / 255, g / 255, b / 255, a === undefined ? 1 : a) }
    function pick(light, darkValue) { return dark ? darkValue : light }

    readonly property color brandGreen: pick(rgb(62, 153, 121), rgb(79, 184, 146))
    readonly property color sendGreen: pick(rgb(62, 153, 121), rgb(47, 133, 99))
    readonly property color statusGreen: pick(rgb(89, 192, 95), rgb(110, 204, 116))
    readonly property color statusGreenBackground: pick(rgb(228, 245, 230), rgb(89, 192, 95, 0.18))
    readonly property color sidebarBackground: pick(rgb(246, 246, 247), rgb(24, 24, 26))
    readonly property color detailBackground: pick(rgb(255, 255, 255), rgb(20, 20, 22))
    readonly property color cardFill: pick(rgb(255, 255, 255), rgb(30, 30, 32))
    readonly property color fieldFill: pick(rgb(240, 240, 243), rgb(34, 34, 38))
    readonly property color composerButtonFill: pick(rgb(226, 226, 230), rgb(63, 63, 70))
    readonly property color cardStroke: pick(rgb(229, 229, 231), rgb(46, 46, 50))
    readonly property color bubbleFill: pick(rgb(246, 246, 247), rgb(42, 42, 46))
    readonly property color subtitleGray: pick(rgb(143, 143, 143), rgb(154, 154, 160))
    readonly property color iconPurple: pick(rgb(187, 63, 216), rgb(204, 92, 232))
    readonly property color iconOrange: pick(rgb(243, 144, 62), rgb(247, 165, 92))
    readonly property color iconBlue: pick(rgb(47, 124, 249), rgb(84, 155, 255))
    readonly property color sidebarSelection: pick(rgb(228, 238, 233), rgb(42, 58, 51))
    readonly property color sidebarTitle: pick(rgb(63, 63, 68), rgb(200, 200, 206))
    readonly property color sidebarMeta: pick(rgb(92, 92, 98), rgb(142, 142, 147))
    // The platform's semantic colours.
    readonly property color primaryText: pick("#1d1d1f", "#f2f2f7")
    readonly property color secondaryText: pick("#6e6e73", "#a1a1a6")
    readonly property color tertiaryText: pick("#a1a1a6", "#6e6e73")
    readonly property color pink: pick("#ff2d55", "#ff375f")
    // Errors written as text (readable on the window's and the cards' backgrounds).
    readonly property color errorText: pick("#c4281c", "#ff7b70")
    // Kept for the views written before the palette had its own names.
    readonly property color sidebarFill: sidebarBackground

    // A palette colour by name (the preset table names its colours).
    function named(name) {
        switch (name) {
        case "iconBlue": return iconBlue
        case "iconPurple": return iconPurple
        case "iconOrange": return iconOrange
        case "brandGreen": return brandGreen
        case "pink": return pink
        default: return secondaryText
        }
    }

    // Studio fonts: pixel sizes and weights.
    readonly property int titleXLSize: 28
    readonly property int pageTitleSize: 17
    readonly property int rowTitleSize: 15
    readonly property int bodySize: 13
    readonly property int sectionLabelSize: 12
}
