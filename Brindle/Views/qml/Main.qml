import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The window: the conversation sidebar beside the detail pane, which holds the chat and, over it,
// the settings or models page; the titlebar controls; the header dropdowns and the prompt editor
// over everything.
ApplicationWindow {
    id: window
    width: 906
    height: 780
    // Below this the chat column has no room for its controls; narrower than the sidebar and the
    // chat together, the sidebar hides on its own.
    minimumWidth: 520
    minimumHeight: 420
    visible: true
    title: "Brindle"
    color: Theme.detailBackground

    // Closing while the chat history cannot be written asks first: quitting loses what is only
    // in this window.
    property bool quitWithoutSaving: false
    onClosing: (close) => {
        if (quitWithoutSaving) return
        const unsaved = shell.unsavedHistoryAtQuit()
        if (unsaved === "") return
        close.accepted = false
        unsavedHistoryDialog.text = unsaved
        unsavedHistoryDialog.open()
    }

    // A sheet is up: Escape then leaves a streaming reply alone.
    readonly property bool sheetShown: shell.editingPrompt !== "" || sidebar.renaming

    palette.window: Theme.detailBackground
    // Titles of controls: dimmed while a control is disabled (each group set on its own, as a
    // colour set for all groups would override the disabled one in whatever order they bind).
    palette.active.windowText: Theme.primaryText
    palette.inactive.windowText: Theme.primaryText
    palette.disabled.windowText: Theme.tertiaryText
    palette.text: Theme.primaryText
    palette.base: Theme.fieldFill
    palette.button: Theme.fieldFill
    palette.active.buttonText: Theme.primaryText
    palette.inactive.buttonText: Theme.primaryText
    palette.disabled.buttonText: Theme.tertiaryText
    palette.highlight: Theme.brandGreen
    palette.placeholderText: Theme.tertiaryText
    palette.mid: Theme.cardStroke
    palette.light: Theme.cardFill
    palette.dark: Theme.composerButtonFill
    // Text on a checked or highlighted control's fill (palette.dark, palette.light) and on the
    // current item of a list: the primary text, readable on both.
    palette.brightText: Theme.primaryText
    palette.highlightedText: Theme.primaryText
    // Help tips in the window's appearance (the style's own are light in the dark one too).
    palette.toolTipBase: Theme.cardFill
    palette.toolTipText: Theme.primaryText

    Component.onCompleted: Theme.dark = Qt.binding(() => shell.isDark)
    Binding { target: shell; property: "narrowWindow"; value: window.width < shell.sidebarWidth + 480 }

    menuBar: MenuBar {
        // A screen reader says the menu's title without its mnemonic marker.
        delegate: MenuBarItem { Accessible.name: menu ? menu.title.replace("&", "") : "" }
        Menu {
            objectName: "fileMenu"
            title: "&File"
            delegate: ShortcutMenuItem {}
            Action { text: "New Chat"; shortcut: "Ctrl+N"; onTriggered: shell.newChat() }
            Action { text: "Open Model Folder\u2026"; shortcut: "Ctrl+O"; onTriggered: models.requestModelFolder() }
            Action {
                text: "Stop Generating"
                shortcut: "Ctrl+."
                enabled: chat.isStreaming
                onTriggered: { chat.stop(); screen.focusComposer() }
            }
            MenuSeparator {}
            Action { text: "Settings\u2026"; shortcut: "Ctrl+,"; onTriggered: shell.openSettings() }
            Action { text: "Check for Updates\u2026"; onTriggered: updates.checkForUpdates() }
            MenuSeparator {}
            Action { text: "Quit"; shortcut: "Ctrl+Q"; onTriggered: window.close() }
        }
        Menu {
            title: "&View"
            delegate: ShortcutMenuItem {}
            Action { text: "Toggle Sidebar"; shortcut: "Ctrl+Alt+S"; onTriggered: shell.toggleSidebar() }
            MenuSeparator {}
            Action { text: "Back"; shortcut: "Ctrl+["; enabled: shell.canGoBack; onTriggered: shell.goBack() }
            Action { text: "Forward"; shortcut: "Ctrl+]"; enabled: shell.canGoForward; onTriggered: shell.goForward() }
        }
    }

    Connections {
        target: shell
        function onFocusComposer() { screen.focusComposer() }
        function onResignComposerFocus() { window.contentItem.forceActiveFocus() }
    }
    // The system's colours changed (a desktop switched to dark): "Auto" follows.
    onPaletteChanged: shell.refreshSystemAppearance()

    Item {
        id: windowRoot
        objectName: "windowRoot"
        anchors.fill: parent

        // A press anywhere outside the focused search field (the sidebar's or the models page's)
        // ends its editing; the press still reaches what is under it (the handler only watches,
        // from a layer on top).
        Item {
            anchors.fill: parent
            z: 100
            PointHandler {
                acceptedButtons: Qt.AllButtons
                onActiveChanged: {
                    if (!active) return
                    const focusItem = windowRoot.Window.activeFocusItem
                    const field = focusItem ? focusItem.studioSearchField : undefined
                    if (!field || !field.ringOnFocusOnly || !field.focused) return
                    const p = field.mapFromItem(windowRoot, point.position.x, point.position.y)
                    if (!field.contains(p)) field.clearFocus()
                }
            }
        }

        RowLayout {
            anchors.fill: parent
            spacing: 0

            // Showing and hiding the sidebar: it fades while the detail pane widens or narrows
            // (0.22 s, ease-out); a drag of the handle follows the pointer at once.
            // In a narrow window the sidebar floats over the chat while it is shown.
            Item {
                id: sidebarSlot
                property bool dragging: false
                readonly property bool floating: shell.narrowWindow
                property real shownWidth: shell.sidebarShown && !floating ? shell.sidebarWidth : 0
                Behavior on shownWidth {
                    enabled: !sidebarSlot.dragging
                    NumberAnimation { duration: 220; easing.type: Easing.OutQuad }
                }
                visible: shownWidth > 0.5 || (floating && shell.sidebarShown)
                clip: !floating
                z: floating ? 3 : 0
                Layout.fillHeight: true
                Layout.preferredWidth: shownWidth
                Layout.maximumWidth: shownWidth
                Sidebar {
                    id: sidebar
                    objectName: "sidebar"
                    onKeyboardToComposer: screen.focusComposerAfterDialog()
                    width: shell.sidebarWidth
                    height: parent.height
                    opacity: shell.sidebarShown ? 1 : 0
                    Behavior on opacity { NumberAnimation { duration: 220; easing.type: Easing.OutQuad } }
                }
                Rectangle { visible: sidebarSlot.floating; x: shell.sidebarWidth; width: 1; height: parent.height; color: Theme.cardStroke }
            }

            // The divider with the split handle over its centre.
            Rectangle {
                visible: sidebarSlot.visible && !sidebarSlot.floating
                Layout.fillHeight: true
                Layout.preferredWidth: 1
                color: Theme.cardStroke
                z: 2
                MouseArea {
                    objectName: "splitHandle"
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 9
                    height: parent.height
                    cursorShape: Qt.SplitHCursor
                    property real startX: 0
                    onPressed: (mouse) => { sidebarSlot.dragging = true; startX = mapToGlobal(mouse.x, 0).x }
                    onPositionChanged: (mouse) => { if (pressed) shell.dragSidebar(mapToGlobal(mouse.x, 0).x - startX) }
                    onReleased: { shell.endSidebarDrag(); sidebarSlot.dragging = false }
                    onCanceled: { shell.endSidebarDrag(); sidebarSlot.dragging = false }
                }
            }

            // The detail pane: the chat underneath, a page in front while the history holds one.
            Item {
                id: detail
                Layout.fillWidth: true
                Layout.fillHeight: true
                clip: true

                ChatScreen {
                    id: screen
                    objectName: "chatScreen"
                    anchors.fill: parent
                    enabled: shell.routeKind === ""
                    // (Not under the prompt editor: opened at launch, it lost the keyboard to the
                    // composer's start-up focus.)
                    canFocusComposer: shell.routeKind === "" && !window.sheetShown
                    // Covered by a page, it is hidden once the page has slid in: a screen reader
                    // read the chat's buttons and fields under the settings and models pages.
                    visible: shell.routeKind === "" || settingsPage.covering || modelsPage.covering
                }
                // A press beside the floating sidebar puts it away.
                MouseArea {
                    objectName: "floatingSidebarScrim"
                    anchors.fill: parent
                    z: 4
                    visible: sidebarSlot.floating && shell.sidebarShown
                    onPressed: shell.toggleSidebar()
                }

                // A page moves in from the trailing edge as it fades in, and leaves the same way
                // (0.22 s, ease-out); a page leaving takes no clicks and no keys.
                component PageLoader: Loader {
                    id: page
                    property bool wanted: false
                    // Moving in over the chat, which shows beside it meanwhile.
                    readonly property bool covering: enter.running
                    width: parent.width
                    height: parent.height
                    active: false
                    enabled: wanted
                    Component.onCompleted: active = wanted
                    onLoaded: {
                        item.x = width
                        item.opacity = 0
                        enter.restart()
                    }
                    onWantedChanged: {
                        if (wanted) {
                            leave.stop()
                            if (active) enter.restart()
                            else active = true
                        } else if (item) {
                            enter.stop()
                            leave.restart()
                        }
                    }
                    ParallelAnimation {
                        id: enter
                        NumberAnimation { target: page.item; property: "x"; to: 0; duration: 220; easing.type: Easing.OutQuad }
                        NumberAnimation { target: page.item; property: "opacity"; to: 1; duration: 220; easing.type: Easing.OutQuad }
                    }
                    ParallelAnimation {
                        id: leave
                        onFinished: if (!page.wanted) page.active = false
                        NumberAnimation { target: page.item; property: "x"; to: page.width; duration: 220; easing.type: Easing.OutQuad }
                        NumberAnimation { target: page.item; property: "opacity"; to: 0; duration: 220; easing.type: Easing.OutQuad }
                    }
                }
                PageLoader {
                    id: settingsPage
                    wanted: shell.routeKind === "settings"
                    sourceComponent: SettingsPage { bottomClearance: downloadOverlay.wanted ? downloadOverlay.height + 96 : 0 }
                }
                // Models and a family's page share one page, so its state survives between them.
                // The model manager of the models area plugs in here.
                PageLoader {
                    id: modelsPage
                    wanted: shell.routeKind === "models" || shell.routeKind === "modelFamily"
                    sourceComponent: ModelsPage { familyID: shell.familyID }
                }
                // Running and failed downloads float over the chat and the settings page (the
                // models page lists them itself, the stopped ones too).
                FloatingShadow {
                    objectName: "downloadOverlayShadow"
                    surface: downloadOverlay
                    radius: 12
                    verticalOffset: 4
                    color: Qt.rgba(0, 0, 0, 0.15)
                }
                DownloadQueue {
                    id: downloadOverlay
                    objectName: "downloadOverlay"
                    // The welcome card shows its recommended model's download and failure itself.
                    omittedID: shell.routeKind === "" && !chat.hasMessages && chat.selectedModelID === ""
                               ? (models.recommendedModel.id || "") : ""
                    readonly property bool wanted: models.showDownloadOverlay && hasLiveRows
                                                   && shell.routeKind !== "models" && shell.routeKind !== "modelFamily"
                    // Going, it keeps its rows as it moves down and fades.
                    frozen: !wanted
                    z: 3
                    width: 320
                    x: parent.width - width - 20
                    // Clear of the composer's own download and error rows, whose Cancel and
                    // Dismiss it would cover. It comes up from below the pane's bottom edge as it
                    // fades in, and goes back down there.
                    y: wanted ? Math.min(parent.height - height - 96,
                                         shell.routeKind === "" && screen.composerStatusTop !== undefined
                                             ? screen.y + screen.composerStatusTop - height - 12 : Infinity)
                              : parent.height
                    opacity: wanted ? 1 : 0
                    visible: opacity > 0
                    Behavior on opacity { NumberAnimation { duration: 250; easing.type: Easing.OutQuad } }
                    Behavior on y { NumberAnimation { duration: 250; easing.type: Easing.OutQuad } }
                }
            }
        }

        TitlebarCluster {
            x: 12
            y: 8
            z: 5
        }

        // Header dropdowns: an invisible click-catcher over the whole window, and the open panel
        // under (or, for attach, above) its button.
        MouseArea {
            objectName: "dropdownClickCatcher"
            anchors.fill: parent
            z: 10
            visible: shell.dropdownOpen !== ""
            acceptedButtons: Qt.AllButtons
            onPressed: shell.closeDropdown()
        }
        FloatingShadow {
            objectName: "dropdownPanelShadow"
            surface: panel
            radius: 16
            verticalOffset: 6
            color: Qt.rgba(0, 0, 0, 0.28)
        }
        Rectangle {
            id: panel
            objectName: "dropdownPanel"
            z: 11
            opacity: shell.dropdownHasPanel ? 1 : 0
            // Visible from the start of its fade-in, so that its rows can take the keyboard at once.
            visible: shell.dropdownHasPanel || opacity > 0
            Behavior on opacity { NumberAnimation { duration: 150; easing.type: Easing.OutQuad } }
            // A closed panel fades out where it was, with what it showed.
            property string kind: ""
            property real anchorX: 0
            property real anchorY: 0
            property real chromeWidth: 0
            function follow() {
                if (!shell.dropdownHasPanel) return
                kind = shell.dropdownOpen
                anchorX = shell.dropdownPanelX
                anchorY = shell.dropdownPanelY
                chromeWidth = shell.dropdownPanelWidth
            }
            Connections {
                target: shell
                function onDropdownChanged() {
                    panel.follow()
                    if (shell.dropdownOpen === "" && (panel.opener || panel.before)) Qt.callLater(panel.giveKeyboardBack)
                }
            }
            // The button that opened the panel from the keyboard: it has the keyboard again, with
            // its ring, once the panel closes without anything else taking it (the panel's rows
            // went with the keyboard, which was then nowhere).
            property Item opener: null
            // Where the keyboard was when a click opened the panel (the draft, mostly): it goes
            // back there when a click on a row took it and the panel went with the row.
            property Item before: null
            function giveKeyboardBack() {
                const opener = panel.opener
                const before = panel.before
                panel.opener = null
                panel.before = null
                if (shell.dropdownOpen !== "") return
                const focus = window.activeFocusItem
                let lost = !focus || focus === window.contentItem
                for (let p = focus; p && !lost; p = p.parent)
                    if (p === panel) lost = true
                if (!lost) return
                if (opener && opener.visible) opener.forceActiveFocus(Qt.TabFocusReason)
                else if (!opener && before && before.visible) before.forceActiveFocus()
            }
            Component.onCompleted: follow()
            x: anchorX
            y: kind === "attach" ? anchorY + 1 - height : anchorY
            width: chromeWidth
            height: panelContent.implicitHeight + 16
            radius: 12
            color: Theme.cardFill
            border.color: Theme.cardStroke
            Loader {
                id: panelContent
                objectName: "dropdownPanelContent"
                x: 8
                y: 8
                width: parent.width - 16
                // Opened from the keyboard, the panel takes it: its first row has it, Tab moves
                // between the rows, Return or Space picks one, Escape closes the panel.
                onLoaded: {
                    const opener = window.activeFocusItem
                    panel.opener = opener && opener.visualFocus === true ? opener : null
                    panel.before = panel.opener ? null : opener
                    if (!panel.opener) return
                    // Once the panel is shown (its rows are not visible before).
                    Qt.callLater(() => {
                        const first = panelContent.firstRow(panelContent.item)
                        if (first) first.forceActiveFocus(Qt.TabFocusReason)
                    })
                }
                function firstRow(item) {
                    const children = item ? item.children : []
                    for (let i = 0; i < children.length; ++i) {
                        const child = children[i]
                        if (!child.visible || !child.enabled) continue
                        if (child.activeFocusOnTab) return child
                        const inner = firstRow(child)
                        if (inner) return inner
                    }
                    return null
                }
                // The model picker's panel (the model manager's) takes the "modelPicker" kind.
                sourceComponent: !panel.visible ? null
                               : panel.kind === "promptPresets" ? presetPanel
                               : panel.kind === "attach" ? attachPanel
                               : panel.kind === "modelPicker" ? pickerPanel : null
            }
        }
        // Files and folders dropped on the window: a folder opens as a model folder, an image and
        // a file go with the next message.
        DropArea {
            id: dropArea
            objectName: "windowDropArea"
            anchors.fill: parent
            z: 20
            onEntered: (drag) => { drag.accepted = drag.hasUrls }
            onDropped: (drop) => { if (drop.hasUrls) { shell.dropUrls(drop.urls); drop.accept(Qt.CopyAction) } }
            Rectangle {
                anchors.fill: parent
                anchors.margins: 8
                visible: dropArea.containsDrag
                radius: 14
                color: Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, 0.08)
                border.color: Theme.brandGreen
                border.width: 2
                Label {
                    anchors.centerIn: parent
                    text: "Drop a file to attach it, or a model folder to open it"
                    font.pixelSize: 15
                    color: Theme.primaryText
                }
            }
        }
        Loader { id: modelFolderDialog; active: false; source: "ModelFolderDialog.qml" }
        Connections {
            target: modelFolderDialog.item
            function onClosed() { screen.focusComposerAfterDialog() }
        }
        Connections {
            target: models
            function onChooseModelFolder() {
                modelFolderDialog.active = true
                if (modelFolderDialog.status === Loader.Ready) modelFolderDialog.item.open()
                else chat.showError("Folders can't be chosen: the folder dialog is not installed.")
            }
        }

        Component { id: presetPanel; PromptPresetPanel {} }
        Component { id: pickerPanel; ModelPickerPanel {} }
        Component {
            id: attachPanel
            // The picker comes up once the panel, closed by the same click, has gone.
            AttachPanel {
                onPickImage: Qt.callLater(screen.pickImage)
                onPickFile: Qt.callLater(screen.pickFile)
            }
        }
    }

    EditPromptSheet {
        parent: Overlay.overlay
    }
    UpdateDialog {
        parent: Overlay.overlay
    }
    // A removal that failed, wherever it was asked for: the models page, or a download's card
    // floating over the chat or the settings.
    Dialog {
        id: removalErrorDialog
        objectName: "removalErrorDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Couldn’t remove model"
        width: Math.min(420, window.width - 40)
        contentItem: Label {
            objectName: "removalErrorText"
            text: models.removalError !== "" ? models.removalError : "Unknown error"
            wrapMode: Text.Wrap
        }
        standardButtons: Dialog.Ok
        ReturnKeys { alert: removalErrorDialog; onDefaultAction: removalErrorDialog.accept() }
        onClosed: models.clearRemovalError()
        Connections {
            target: models
            function onRemovalErrorChanged() { if (models.removalError !== "") removalErrorDialog.open() }
        }
    }
    // A web page the window offered (a model's page, the hub's list) that no browser opened.
    Dialog {
        id: pageNotOpenedDialog
        objectName: "pageNotOpenedDialog"
        property alias text: pageNotOpenedText.text
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Couldn’t open the page"
        width: Math.min(420, window.width - 40)
        contentItem: Label { id: pageNotOpenedText; objectName: "pageNotOpenedText"; wrapMode: Text.Wrap }
        standardButtons: Dialog.Ok
        ReturnKeys { alert: pageNotOpenedDialog; onDefaultAction: pageNotOpenedDialog.accept() }
        Connections {
            target: shell
            function onPageNotOpened(text) { pageNotOpenedDialog.text = text; pageNotOpenedDialog.open() }
        }
    }
    Dialog {
        id: unsavedHistoryDialog
        objectName: "unsavedHistoryDialog"
        property alias text: unsavedText.text
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: "Quit without saving the chat history?"
        width: Math.min(420, window.width - 40)
        contentItem: Label { id: unsavedText; objectName: "unsavedHistoryText"; wrapMode: Text.Wrap }
        footer: DialogButtonBox {
            Button {
                objectName: "quitWithoutSavingButton"
                text: "Quit Anyway"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: { window.quitWithoutSaving = true; unsavedHistoryDialog.close(); window.close() }
            }
            Button {
                objectName: "keepWindowButton"
                text: "Keep Window Open"
                DialogButtonBox.buttonRole: DialogButtonBox.RejectRole
            }
        }
        ReturnKeys { alert: unsavedHistoryDialog; hasDefault: false }
    }
}
