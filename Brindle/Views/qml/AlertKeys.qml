import QtQuick
import QtQuick.Templates as T

// Return and Enter in an alert: the alert's button that shows the keyboard's ring is pressed (the
// style's buttons take only Space), and with none of them showing it the alert's default action
// runs, when it has one (an alert whose only choice besides Cancel destroys something has none).
// (An alert opened again has the button it was left with focused, without its ring.)
Item {
    id: keys
    // The alert these keys work; they are live while it is open.
    property T.Popup alert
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
        enabled: keys.alert !== null && keys.alert.opened
        onActivated: {
            const button = keys.focusedButton()
            if (button) button.clicked()
            else if (keys.hasDefault) keys.defaultAction()
        }
    }
}
