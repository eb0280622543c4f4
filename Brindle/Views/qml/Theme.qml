pragma Singleton
import QtQuick

// The window's palette, light and dark, the Studio font sizes, and the shared geometry. `dark` is
// bound by the window to the appearance setting; every colour follows it.
QtObject {
    property bool dark: false

    function rgb(r, g, b, a) { return Qt.rgba(r / 255, g / 255, b / 255, a === undefined ? 1 : a) }
    function pick(light, darkValue) { return dark ? darkValue : light }
    // The transcript's message column in a view `width` wide: at most 720, with 32 or more on
    // either side.
    function messageColumnWidth(width) { return Math.min(width - 64, 720) }

    // WCAG's relative luminance and contrast ratio; `readable` darkens (on a light background) or
    // lightens (on a dark one) a text colour until it reads on `background` at 4.5:1.
    function luminance(c) {
        function channel(v) { return v <= 0.04045 ? v / 12.92 : Math.pow((v + 0.055) / 1.055, 2.4) }
        return 0.2126 * channel(c.r) + 0.7152 * channel(c.g) + 0.0722 * channel(c.b)
    }
    function contrast(a, b) {
        const la = luminance(a), lb = luminance(b)
        return (Math.max(la, lb) + 0.05) / (Math.min(la, lb) + 0.05)
    }
    function readable(text, background) {
        let c = text
        const light = luminance(background) > 0.18
        for (let i = 0; i < 16 && contrast(c, background) < 4.5; ++i) c = light ? Qt.darker(c, 1.1) : Qt.lighter(c, 1.12)
        return c
    }

    // Dark enough in the light appearance for text on white and white text on it (4.5:1).
    readonly property color brandGreen: pick(rgb(43, 122, 94), rgb(79, 184, 146))
    // Selected text: a brand-green tint behind the primary text, the same in every text of the
    // window (the desktop's own selection colour is not this palette's).
    readonly property color textSelection: pick(rgb(43, 122, 94, 0.3), rgb(79, 184, 146, 0.35))
    // Text on a brand-green fill.
    readonly property color textOnBrandGreen: pick("#ffffff", "#0c1a14")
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
    readonly property color subtitleGray: pick(rgb(103, 103, 108), rgb(154, 154, 160))
    readonly property color iconPurple: pick(rgb(187, 63, 216), rgb(204, 92, 232))
    readonly property color iconOrange: pick(rgb(243, 144, 62), rgb(247, 165, 92))
    readonly property color iconBlue: pick(rgb(47, 124, 249), rgb(84, 155, 255))
    readonly property color sidebarSelection: pick(rgb(228, 238, 233), rgb(42, 58, 51))
    readonly property color sidebarTitle: pick(rgb(63, 63, 68), rgb(200, 200, 206))
    readonly property color sidebarMeta: pick(rgb(92, 92, 98), rgb(164, 164, 170))
    // The platform's semantic colours.
    readonly property color primaryText: pick("#1d1d1f", "#f2f2f7")
    // Secondary and tertiary text (placeholders among it) stay readable on the field fill.
    readonly property color secondaryText: pick("#636368", "#a1a1a6")
    readonly property color tertiaryText: pick("#69696e", "#9a9aa0")
    readonly property color pink: pick("#ff2d55", "#ff375f")
    // Errors written as text (readable on the window's and the cards' backgrounds).
    readonly property color errorText: pick("#c4281c", "#ff7b70")
    readonly property color warningText: pick("#a85a14", rgb(247, 165, 92))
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
        case "statusGreen": return statusGreen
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
