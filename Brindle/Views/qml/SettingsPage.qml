import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// The settings page: models, idle unloading, the on-device engine, the model folder's storage and
// the appearance, each a titled card.
Rectangle {
    id: page
    objectName: "settingsPage"
    color: Theme.detailBackground
    Component.onCompleted: { shell.refreshStorageStats(); updates.checkInBackground() }
    // Room under the last card for what floats over the page's foot (the downloads card), so that
    // every control scrolls out from under it.
    property real bottomClearance: 0

    component Section: ColumnLayout {
        property string title
        default property alias card: holder.data
        spacing: 10
        Layout.fillWidth: true
        SectionHeader { title: parent.title; Layout.leftMargin: 4; Layout.rightMargin: 4; Layout.fillWidth: true }
        Item {
            id: holder
            Layout.fillWidth: true
            implicitHeight: childrenRect.height
        }
    }
    component Note: Label {
        font.pixelSize: 10
        color: Theme.secondaryText
        wrapMode: Text.Wrap
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        StudioPageHeader { title: "Settings"; Layout.fillWidth: true }

        UpdateBanner {
            visible: updates.availableVersion !== ""
            Layout.fillWidth: true
        }

        ScrollView {
            id: scroller
            objectName: "settingsScroller"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth

            ColumnLayout {
                width: Math.min(660, scroller.availableWidth - 56)
                x: (scroller.availableWidth - width) / 2
                spacing: 18

                Item { implicitHeight: 6 }

                Section {
                    title: "Models"
                    StudioCard {
                        width: parent.width
                        QuietHoverButton {
                            objectName: "manageModelsRow"
                            Accessible.name: "Manage Models"
                            Accessible.description: shell.localModelCount + " local"
                            width: parent.width
                            cornerRadius: 6
                            contentItem: RowLayout {
                                spacing: 12
                                Glyph { name: "cpu"; color: Theme.primaryText; implicitWidth: 18; implicitHeight: 18 }
                                Label { text: "Manage Models"; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                                Item { Layout.fillWidth: true }
                                Label { text: shell.localModelCount + " local"; color: Theme.secondaryText }
                                Glyph { name: "chevronRight"; color: Theme.tertiaryText; implicitWidth: 10; implicitHeight: 12 }
                            }
                            onClicked: shell.push("models")
                        }
                    }
                }

                Section {
                    title: "Memory"
                    StudioCard {
                        width: parent.width
                        ColumnLayout {
                            width: parent.width
                            spacing: 8
                            RowLayout {
                                spacing: 12
                                Glyph { name: "timer"; color: Theme.brandGreen; implicitWidth: 18; implicitHeight: 18 }
                                Label { text: "Auto-Unload After"; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                                Item { Layout.fillWidth: true }
                                ComboBox {
                                    objectName: "autoUnloadPicker"
                                    Accessible.name: "Auto-Unload After: " + displayText
                                    model: shell.autoUnloadChoices
                                    textRole: "label"
                                    implicitContentWidthPolicy: ComboBox.WidestText
                                    currentIndex: {
                                        const choices = shell.autoUnloadChoices
                                        for (let i = 0; i < choices.length; ++i)
                                            if (choices[i].value === shell.autoUnloadMinutes) return i
                                        return -1
                                    }
                                    displayText: currentIndex >= 0 ? currentText : shell.autoUnloadMinutes + " minutes"
                                    onActivated: (i) => shell.autoUnloadMinutes = shell.autoUnloadChoices[i].value
                                    // The shown choice is in the picker's own name; its text field would be a second, unnamed stop.
                                    Component.onCompleted: contentItem.Accessible.ignored = true
                                }
                            }
                            Note { text: "Frees RAM by unloading models after inactivity."; Layout.fillWidth: true }
                        }
                    }
                }

                // The system's on-device model: shown only where the system has one (never on Linux).
                Section {
                    visible: shell.aiMessage === ""
                    title: "AI Engine"
                    StudioCard {
                        width: parent.width
                        padding: 0
                        stroke: shell.aiMessage === "" ? Qt.rgba(Theme.brandGreen.r, Theme.brandGreen.g, Theme.brandGreen.b, 0.55) : Theme.cardStroke
                        ColumnLayout {
                            width: parent.width
                            spacing: 0
                            AbstractButton {
                                FocusRing {}
                                objectName: "aiEngineCard"
                                Layout.fillWidth: true
                                padding: 16
                                enabled: shell.aiMessage === "" && !chat.isStreaming
                                onClicked: shell.selectAppleIntelligence()
                                contentItem: RowLayout {
                                    spacing: 12
                                    Rectangle {
                                        implicitWidth: 44
                                        implicitHeight: 44
                                        radius: 9
                                        gradient: Gradient {
                                            orientation: Gradient.Horizontal
                                            GradientStop { position: 0; color: "#ff5fa2" }
                                            GradientStop { position: 0.5; color: "#a05cff" }
                                            GradientStop { position: 1; color: "#3d8bff" }
                                        }
                                        Glyph { anchors.centerIn: parent; name: "sparkles"; color: "white"; width: 22; height: 22 }
                                    }
                                    ColumnLayout {
                                        spacing: 4
                                        RowLayout {
                                            spacing: 8
                                            Label { text: "Apple Intelligence"; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                                            CapsuleBadge {
                                                text: shell.aiMessage === "" ? "Ready" : "Off"
                                                tint: shell.aiMessage === "" ? Theme.statusGreen : Theme.iconOrange
                                                background: shell.aiMessage === "" ? Theme.statusGreenBackground : "transparent"
                                                help: shell.aiMessage
                                            }
                                        }
                                        Label {
                                            text: shell.aiSelected ? "Using Apple Intelligence" : "Built-in AI, no download"
                                            font.pixelSize: 11
                                            color: Theme.secondaryText
                                        }
                                    }
                                    Item { Layout.fillWidth: true }
                                    Glyph { visible: shell.aiSelected; name: "checkmark"; color: Theme.brandGreen; implicitWidth: 20; implicitHeight: 20 }
                                }
                            }
                            Rectangle { Layout.fillWidth: true; height: 1; color: Theme.cardStroke }
                            RowLayout {
                                Layout.alignment: Qt.AlignHCenter
                                Layout.topMargin: 10
                                Layout.bottomMargin: 10
                                spacing: 6
                                Glyph { name: "info"; color: Theme.secondaryText; implicitWidth: 12; implicitHeight: 12 }
                                Label { text: shell.contextCaption; font.pixelSize: 12; color: Theme.secondaryText }
                            }
                        }
                    }
                }

                Section {
                    title: "Model Storage"
                    StudioCard {
                        width: parent.width
                        ColumnLayout {
                            width: parent.width
                            spacing: 12
                            RowLayout {
                                spacing: 12
                                Glyph { name: "folder"; color: Theme.secondaryText; Layout.preferredWidth: 24; implicitHeight: 18; Layout.alignment: Qt.AlignTop }
                                ColumnLayout {
                                    spacing: 3
                                    Layout.fillWidth: true
                                    Label { text: "Storage Location"; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                                    Label {
                                        objectName: "modelsFolderPath"
                                        Layout.fillWidth: true
                                        text: shell.modelsFolder !== "" ? shell.modelsFolder : "No models folder"
                                        font.family: shell.modelsFolder !== "" ? "monospace" : Qt.application.font.family
                                        font.pixelSize: 13
                                        elide: Text.ElideMiddle
                                        color: Theme.secondaryText
                                    }
                                    Label {
                                        objectName: "modelsFolderNote"
                                        visible: text !== ""
                                        Layout.fillWidth: true
                                        text: shell.modelsFolderNote
                                        wrapMode: Text.Wrap
                                        font.pixelSize: 11
                                        color: Theme.secondaryText
                                    }
                                }
                                GreenTextButton {
                                    objectName: "openModelsFolderButton"
                                    visible: shell.modelsFolder !== ""
                                    text: "Open Folder"
                                    Accessible.name: "Open the Storage Location Folder"
                                    font.pixelSize: 14
                                    font.weight: Font.DemiBold
                                    onClicked: openFolderError.text = shell.revealModelsFolder()
                                }
                            }
                            // Models of earlier versions, still found where they were put.
                            RowLayout {
                                visible: shell.earlierModelsFolder !== ""
                                spacing: 12
                                Glyph { name: "folder"; color: Theme.secondaryText; Layout.preferredWidth: 24; implicitHeight: 18; Layout.alignment: Qt.AlignTop }
                                ColumnLayout {
                                    spacing: 3
                                    Layout.fillWidth: true
                                    Label { text: "Models of Earlier Versions"; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                                    Label {
                                        objectName: "earlierModelsFolderPath"
                                        Layout.fillWidth: true
                                        text: shell.earlierModelsFolder
                                        font.family: "monospace"
                                        font.pixelSize: 13
                                        elide: Text.ElideMiddle
                                        color: Theme.secondaryText
                                    }
                                }
                                GreenTextButton {
                                    objectName: "openEarlierModelsFolderButton"
                                    text: "Open Folder"
                                    Accessible.name: "Open the Folder of Models of Earlier Versions"
                                    font.pixelSize: 14
                                    font.weight: Font.DemiBold
                                    onClicked: openFolderError.text = shell.revealEarlierModelsFolder()
                                }
                            }
                            // Nothing opened the folder: where it is, and its path to copy.
                            RowLayout {
                                visible: openFolderError.text !== ""
                                Layout.fillWidth: true
                                spacing: 8
                                Label {
                                    id: openFolderError
                                    objectName: "openFolderError"
                                    Layout.fillWidth: true
                                    wrapMode: Text.Wrap
                                    font.pixelSize: 12
                                    color: Theme.errorText
                                    Connections {
                                        target: shell
                                        function onModelsFolderNotOpened(reason) { openFolderError.text = reason }
                                    }
                                }
                                Button {
                                    id: copyPath
                                    objectName: "copyModelsFolderPath"
                                    visible: shell.modelsFolder !== ""
                                    text: copied ? "Copied" : "Copy Path"
                                    property bool copied: false
                                    onClicked: { shell.copyText(shell.modelsFolder); copied = true }
                                    Connections { target: openFolderError; function onTextChanged() { copyPath.copied = false } }
                                }
                            }
                            Rectangle { Layout.fillWidth: true; height: 1; color: Theme.cardStroke }
                            RowLayout {
                                spacing: 12
                                Glyph { name: "drive"; color: Theme.secondaryText; Layout.preferredWidth: 24; implicitHeight: 18; Layout.alignment: Qt.AlignTop }
                                ColumnLayout {
                                    spacing: 6
                                    Layout.fillWidth: true
                                    RowLayout {
                                        Label { objectName: "usedBytes"; text: "Models: " + (shell.localModelCount > 0 || shell.usedBytesText !== "0 bytes" ? shell.usedBytesText : "none yet"); font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                                        Item { Layout.fillWidth: true }
                                        ToolButton {
                                            FocusRing {}
                                            objectName: "refreshStorageButton"
                                            Accessible.name: "Measure the storage again"
                                            ToolTip.visible: hovered
                                            ToolTip.text: Accessible.name
                                            implicitWidth: 24
                                            implicitHeight: 24
                                            background: null
                                            contentItem: Glyph { name: "refresh"; color: Theme.brandGreen }
                                            onClicked: shell.refreshStorageStats()
                                        }
                                    }
                                    ProgressBar {
                                        id: usage
                                        objectName: "storageUsageBar"
                                        // A screen reader gives the share with it.
                                        Accessible.name: "Disk space used by models"
                                        Layout.fillWidth: true
                                        from: 0
                                        to: 1
                                        value: shell.usageFraction
                                        background: Rectangle { implicitHeight: 6; radius: 3; color: Theme.fieldFill; border.color: Theme.cardStroke }
                                        contentItem: Item {
                                            implicitHeight: 6
                                            Rectangle { width: usage.visualPosition * parent.width; height: parent.height; radius: 3; color: Theme.brandGreen }
                                        }
                                    }
                                    Note { text: shell.availableBytesText + " available" }
                                }
                            }
                        }
                    }
                }

                Section {
                    title: "Theme"
                    StudioCard {
                        objectName: "themeCard"
                        width: parent.width
                        ColumnLayout {
                            width: parent.width
                            spacing: 8
                            RowLayout {
                                spacing: 12
                                Glyph { name: "halfCircle"; color: Theme.brandGreen; implicitWidth: 18; implicitHeight: 18 }
                                Label { text: "Appearance"; font.pixelSize: Theme.rowTitleSize; font.weight: Font.DemiBold; color: Theme.primaryText }
                                Item { Layout.fillWidth: true }
                                Row {
                                    objectName: "appearancePicker"
                                    spacing: 0
                                    Repeater {
                                        model: shell.appearanceChoices
                                        Button {
                                            FocusRing {}
                                            objectName: "appearance." + modelData.value
                                            text: modelData.label
                                            Accessible.name: "Appearance: " + modelData.label
                                            checkable: true
                                            checked: shell.appearance === modelData.value
                                                     || (modelData.value === "system" && shell.appearance !== "light" && shell.appearance !== "dark")
                                            onClicked: shell.appearance = modelData.value
                                            // The chosen segment: the brand's fill with text that reads on it.
                                            background: Rectangle {
                                                implicitWidth: 64
                                                implicitHeight: 28
                                                radius: 6
                                                color: parent.checked ? Theme.brandGreen : Theme.fieldFill
                                                border.color: parent.checked ? Theme.brandGreen : Theme.cardStroke
                                            }
                                            contentItem: Label {
                                                text: parent.text
                                                horizontalAlignment: Text.AlignHCenter
                                                verticalAlignment: Text.AlignVCenter
                                                font.pixelSize: Theme.bodySize
                                                font.weight: parent.checked ? Font.DemiBold : Font.Normal
                                                color: parent.checked ? Theme.textOnBrandGreen : Theme.primaryText
                                            }
                                        }
                                    }
                                }
                            }
                            Note { text: "Follows the system appearance by default."; Layout.fillWidth: true }
                        }
                    }
                }
                // 24 px under the last card (18 of them the column's spacing).
                Item { objectName: "settingsFoot"; implicitHeight: 6 + page.bottomClearance }
            }
        }
    }

    NotchWheel { flickable: scroller.contentItem }
    FocusFollow { flickable: scroller.contentItem }
}
