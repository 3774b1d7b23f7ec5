import QtQuick
import Ostrel.Kit
import Ostrel.Window.Core

// The conflict hint under the navigation cards, with a link that scans again.
Item {
    id: root

    property var controller
    property var card
    property int language: 0
    property bool dark: false

    implicitHeight: row.implicitHeight + 12
    height: visible ? implicitHeight : 0

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: AppChrome.opacity(AppChrome.amber, 0.09)
    }
    Row {
        id: row
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        width: root.width - 20
        spacing: 6

        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: Symbols.glyph("exclamationmark.triangle.fill")
            font: Symbols.font(10.5)
            color: AppChrome.amber
        }
        Text {
            objectName: "conflictText"
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(0, row.width - x - detect.width - 10)
            text: root.card.conflictOneLiner
            textFormat: Text.PlainText
            font: AppFonts.text(10.5, AppFonts.Regular, root.language)
            color: SystemColors.secondary(root.dark)
            elide: Text.ElideRight
            // One line, cut at its end where it lacks room: the layout check lets it.
            property bool mayBeCut: true
            maximumLineCount: 1
        }
        QuietLinkButton {
            id: detect
            objectName: "detectLink"
            anchors.verticalCenter: parent.verticalCenter
            title: root.card.detectTitle
            language: root.language
            dark: root.dark
            onClicked: if (root.controller) root.controller.refreshConflicts()
        }
    }
}
