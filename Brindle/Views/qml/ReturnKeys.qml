import QtQuick
import QtQuick.Templates as T

// Return and Enter in an alert or a sheet: its button that shows the keyboard's ring is pressed
// (the style's buttons take only Space), and with none of them showing it the default action runs,
// when there is one (an alert whose only choice besides Cancel destroys something has none). (An
// alert opened again has the button it was left with focused, without its ring.)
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
