import QtQuick
import Ostrel.Kit

// Direct excludes: an entry field with "Add" and the daemon's list, each
// entry with a remove button.
AdvancedCard {
    id: card
    readonly property var p: panel.presenter
    readonly property var controller: panel.controller
    readonly property var excludes: controller ? controller.daemonExcludes : []

    CardHeading {
        width: card.innerWidth
        symbol: "list.bullet.rectangle.portrait"
        symbolSize: 12
        title: card.p.excludesTitle
        language: card.panel.language
        dark: card.panel.dark
    }
    Row {
        width: card.innerWidth
        spacing: 6
        PanelField {
            objectName: "excludeField"
            width: parent.width - add.width - 6
            anchors.verticalCenter: parent.verticalCenter
            placeholderText: card.p.excludePlaceholder
            font: AppFonts.mono(11)
            dark: card.panel.dark
            value: card.controller ? card.controller.excludeDraft : ""
            onEdited: t => card.controller.excludeDraft = t
            onSubmitted: card.controller.addDaemonExclude()
        }
        QuietLinkButton {
            id: add
            objectName: "addExclude"
            anchors.verticalCenter: parent.verticalCenter
            title: card.p.addTitle
            language: card.panel.language
            dark: card.panel.dark
            disabled: !card.p.addEnabled
            onClicked: card.controller.addDaemonExclude()
        }
    }
    Column {
        objectName: "excludeList"
        visible: card.excludes.length > 0
        width: card.innerWidth
        spacing: 4
        Repeater {
            model: card.excludes
            Rectangle {
                required property string modelData
                required property int index
                objectName: "exclude" + index
                width: card.innerWidth
                height: entry.implicitHeight + 8
                radius: 6
                color: card.panel.dark ? AppChrome.darkCardBgSecondary : AppChrome.opacity(SystemColors.primary(false), 0.03)
                border.width: card.panel.dark ? 0.6 : 0
                border.color: AppChrome.darkBorderSubtle
                Text {
                    id: entry
                    x: 8
                    anchors.verticalCenter: parent.verticalCenter
                    text: modelData
                    font: AppFonts.mono(10.5)
                    color: SystemColors.secondary(card.panel.dark)
                }
                SymbolText {
                    objectName: "remove"
                    anchors.right: parent.right
                    anchors.rightMargin: 8
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "xmark"
                    size: 9
                    color: SystemColors.tertiary(card.panel.dark)
                    MouseArea {
                        anchors.fill: parent
                        anchors.margins: -4
                        onClicked: card.controller.removeDaemonExclude(modelData)
                    }
                }
            }
        }
    }
}
