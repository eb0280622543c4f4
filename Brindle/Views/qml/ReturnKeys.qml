import QtQuick
import QtQuick.Templates as T

// Return and Enter in an alert or a sheet: its button that shows the keyboard's ring is pressed
// (the style's buttons take only Space), and with none of them showing it the default action runs,
// when there is one (an alert whose only choice besides Cancel destroys something has none). (An
// alert opened again has the button it was left with focused, without its ring.) And the
// control it was opened from has the keyboard back as it closes.
Item {
    id: keys
    // The alert or sheet these keys work; they are live while it is open and `active` (not while
    // a text that takes Return itself, or an alert over it, has the keyboard).
    property T.Popup alert
    property bool active: true
    property bool hasDefault: true
    signal defaultAction()
    visible: false

    function focusedButton() {
        const focus = keys.Window.activeFocusItem
        if (!(focus instanceof T.AbstractButton) || !focus.enabled || !focus.visualFocus) return null
        const frame = alert.contentItem ? alert.contentItem.parent : null
        for (let p = focus; p; p = p.parent)
            if (p === frame) return focus
        return null
    }
    // The control that showed the keyboard's ring as the alert came up has it back, with its ring,
    // when the alert closes (the popup gives the focus back by no key, which shows no ring), unless
    // what the alert did moved the keyboard elsewhere.
    property Item opener: null
    function giveKeyboardBack() {
        const opener = keys.opener
        keys.opener = null
        if (!opener || !opener.visible || !opener.enabled || alert.visible) return
        const focus = keys.Window.activeFocusItem
        let back = !focus || focus === opener || focus === keys.Window.contentItem
        const frame = alert.contentItem ? alert.contentItem.parent : null
        for (let p = focus; p && !back; p = p.parent)
            if (p === frame) back = true
        if (!back) return
        opener.forceActiveFocus(Qt.TabFocusReason)
        opener.focusReason = Qt.TabFocusReason
    }
    Connections {
        target: keys.alert
        function onAboutToShow() {
            const focus = keys.Window.activeFocusItem
            keys.opener = focus && focus.visualFocus === true ? focus : null
            // Opened from a header panel's row, which goes with the panel: the panel's button.
            for (let p = keys.opener; p; p = p.parent)
                if (p.objectName === "dropdownPanel") { keys.opener = p.opener; break }
        }
        function onClosed() { if (keys.opener) Qt.callLater(keys.giveKeyboardBack) }
    }
    Shortcut {
        sequences: ["Return", "Enter"]
        enabled: keys.alert !== null && keys.alert.opened && keys.active
        onActivated: {
            const button = keys.focusedButton()
            if (button) button.clicked()
            else if (keys.hasDefault) keys.defaultAction()
        }
    }
}
