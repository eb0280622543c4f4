import QtQuick
import QtQuick.Controls
import QtQuick.Layouts

// "Manage Models" and each family's page: search, the overview (add-model row, download queue,
// SSD-streamed and local models, family cards, hub link) or a family's members, the removal
// confirmation and its error, and the download-options and import sheets.
Rectangle {
    id: page
    objectName: "modelsPage"
    property string familyID: ""
    property string deleteCandidate: ""
    property var confirmation: ({})
    color: Theme.detailBackground

    // The page is kept when it moves between the overview and a family (its search stays); each
    // family's list and the overview start at their top.
    onFamilyIDChanged: {
        models.familyID = familyID
        scroll.contentItem.contentY = 0
    }
    // Leaving the page takes its sheets along (a running download or install goes on).
    Component.onDestruction: { downloadSheet.close(); importSheet.close(); models.closeSheet() }
    // A new page starts without a search.
    Component.onCompleted: { models.searchText = ""; models.familyID = familyID }

    function requestDelete(id) {
        confirmation = models.removalConfirmation(id)
        deleteCandidate = id
        removalDialog.open()
    }

    Connections {
        target: models
        function onPresentSheet(kind) {
            if (kind === "download") downloadSheet.open()
        }
        function onSheetClosed() { downloadSheet.close() }
        // An import of a model already listed: its row, at the top (the download card, or the
        // search that finds it).
        function onRevealRequested(id) { Qt.callLater(() => { scroll.contentItem.contentY = 0 }) }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0
        StudioPageHeader { title: models.pageTitle; Layout.fillWidth: true }
        StudioSearchField {
            objectName: "modelsSearchField"
            visible: !models.isFamilyPage && page.familyID === ""
            placeholder: "Search models"
            verticalPadding: 10
            horizontalPadding: 14
            ringOnFocusOnly: true
            chromeForeground: Theme.secondaryText
            Layout.fillWidth: true
            Layout.maximumWidth: 660
            Layout.alignment: Qt.AlignHCenter
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.topMargin: 12
            Layout.bottomMargin: 12
            text: models.searchText
            onTextChanged: models.searchText = text
        }
        ScrollView {
            id: scroll
            objectName: "modelsScrollView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ColumnLayout {
                width: Math.min(scroll.availableWidth - 32, 660)
                x: (scroll.availableWidth - width) / 2
                spacing: 10

                // A family's page.
                Label {
                    objectName: "familyBlurb"
                    visible: models.isFamilyPage
                    Layout.fillWidth: true
                    Layout.leftMargin: 4
                    Layout.rightMargin: 4
                    Layout.bottomMargin: 4
                    text: models.familyBlurb
                    wrapMode: Text.Wrap
                    font.pixelSize: Theme.bodySize
                    color: Theme.subtitleGray
                }
                Repeater {
                    model: models.isFamilyPage ? models.familyMembers : []
                    ModelRow { Layout.fillWidth: true; model: modelData; onDeleteRequested: (id) => page.requestDelete(id) }
                }

                // Search results.
                Repeater {
                    model: !models.isFamilyPage && models.isSearching ? models.searchResults : []
                    ModelRow { Layout.fillWidth: true; model: modelData; onDeleteRequested: (id) => page.requestDelete(id) }
                }
                // Nothing matches: the magnifying glass over the title, and no description.
                ColumnLayout {
                    objectName: "noModelsFound"
                    visible: !models.isFamilyPage && models.isSearching && models.searchResults.length === 0
                    Layout.topMargin: 40
                    Layout.alignment: Qt.AlignHCenter
                    spacing: 10
                    Glyph {
                        objectName: "noModelsFoundSymbol"
                        Layout.alignment: Qt.AlignHCenter
                        name: "search"
                        color: Theme.secondaryText
                        lineWidth: 1.4
                        implicitWidth: 40
                        implicitHeight: 40
                    }
                    Label {
                        Layout.alignment: Qt.AlignHCenter
                        text: "No models found"
                        font.pixelSize: 17
                        font.weight: Font.DemiBold
                        color: Theme.secondaryText
                    }
                }

                // The overview, in an item of its own: as a layout of its own it lays itself out
                // again whenever a row changes its height (nested in this layout it could keep
                // stale heights after rows came and went).
                Item {
                    visible: !models.isFamilyPage && !models.isSearching
                    Layout.fillWidth: true
                    implicitHeight: overview.implicitHeight
                    ModelsOverview {
                        id: overview
                        width: parent.width
                        onImportRequested: importSheet.open()
                        onDeleteRequested: (id) => page.requestDelete(id)
                        onOpenFamily: (id) => shell.push("modelFamily:" + id)
                    }
                }
                // 16 px under the last item (10 of them the column's spacing).
                Item { objectName: "modelsFoot"; implicitHeight: 6 }
            }
        }
    }

    Dialog {
        id: removalDialog
        objectName: "removalDialog"
        parent: Overlay.overlay
        anchors.centerIn: parent
        modal: true
        title: page.deleteCandidate !== "" ? page.confirmation.title : "Remove model?"
        Label { text: page.confirmation.message || ""; wrapMode: Text.Wrap; width: 360 }
        // (Declared in the order a GTK desktop lays them out: Tab takes them in this order.)
        footer: DialogButtonBox {
            Button {
                objectName: "confirmRemoval"
                text: page.confirmation.button || "Delete"
                DialogButtonBox.buttonRole: DialogButtonBox.DestructiveRole
                onClicked: { models.removeModel(page.deleteCandidate); removalDialog.close() }
            }
            Button { text: "Cancel"; DialogButtonBox.buttonRole: DialogButtonBox.RejectRole }
        }
        ReturnKeys { alert: removalDialog; hasDefault: false }
        onClosed: page.deleteCandidate = ""
    }
    DownloadOptionsSheet { id: downloadSheet }
    ImportModelSheet { id: importSheet }

    NotchWheel { flickable: scroll.contentItem }
    FocusFollow { flickable: scroll.contentItem }
}
