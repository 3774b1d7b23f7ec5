import QtQuick
import QtQuick.Controls.Basic
import Ostrel.Kit
import Ostrel.Panels.Core

// One application: icon, name with its rule's badge, identifier, and the
// row's controls; a right click opens the context menu. Actions go to the
// presenter by the row's position.
Rectangle {
    id: row
    required property int index
    required property string name
    required property string detail
    required property string appPath
    required property bool hasRule
    required property int ruleTarget
    required property bool ruleEnabled
    required property string badgeText
    required property color badgeTint
    required property string targetTitle
    property var panel
    property bool selected: false
    readonly property var p: panel.presenter
    readonly property var t: panel.t
    readonly property bool dark: panel.dark
    signal chosen()

    objectName: "row" + index
    implicitHeight: Math.max(26, texts.implicitHeight) + 8 + 8
    color: selected ? AppChrome.opacity(AppChrome.accent, 0.18)
                    : (index % 2 === 1 ? AppChrome.opacity(SystemColors.primary(dark), 0.035) : "transparent")

    MouseArea {
        anchors.fill: parent
        acceptedButtons: Qt.LeftButton | Qt.RightButton
        onClicked: mouse => {
            if (mouse.button === Qt.RightButton) menu.popup()
            else row.chosen()
        }
    }

    AppIcon {
        id: icon
        x: 12
        width: 26; height: 26
        anchors.verticalCenter: parent.verticalCenter
        services: row.panel.services
        appPath: row.appPath
    }
    Column {
        id: texts
        anchors.left: icon.right
        anchors.leftMargin: 10
        anchors.right: controls.left
        anchors.rightMargin: 10
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2
        Row {
            spacing: 6
            width: parent.width
            Text {
                objectName: "name"
                width: Math.min(implicitWidth, parent.width - (badge.visible ? badge.width + 6 : 0))
                elide: Text.ElideRight
                text: row.name
                font: AppFonts.text(12.5, AppFonts.Medium, row.panel.language)
                color: SystemColors.primary(row.dark)
                anchors.verticalCenter: parent.verticalCenter
            }
            BadgePill {
                id: badge
                objectName: "badge"
                visible: row.hasRule
                text: row.badgeText
                tint: row.badgeTint
                isMono: false
                size: 9
                dark: row.dark
                anchors.verticalCenter: parent.verticalCenter
            }
        }
        Text {
            objectName: "detail"
            width: parent.width
            elide: Text.ElideRight
            text: row.detail
            font: AppFonts.mono(9.5)
            color: SystemColors.tertiary(row.dark)
        }
    }

    Row {
        id: controls
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6

        SymbolText {
            objectName: "launch"
            symbol: "paperplane.fill"
            size: 10.5
            color: SystemColors.secondary(row.dark)
            anchors.verticalCenter: parent.verticalCenter
            ToolTip.visible: launchArea.containsMouse
            ToolTip.text: row.t.launch
            MouseArea { id: launchArea; anchors.fill: parent; anchors.margins: -3; hoverEnabled: true; onClicked: row.p.launchWithProxy(row.index) }
        }
        // The target menu: as wide as its title needs, with the menu's chevron.
        Item {
            objectName: "targetMenu"
            visible: row.hasRule
            implicitWidth: targetLabel.implicitWidth
            implicitHeight: targetLabel.implicitHeight
            anchors.verticalCenter: parent.verticalCenter
            Row {
                id: targetLabel
                spacing: 2
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: row.targetTitle
                    textFormat: Text.PlainText
                    font: AppFonts.text(10.5, AppFonts.Regular, row.panel.language)
                    color: SystemColors.primary(row.dark)
                }
                SymbolText {
                    anchors.verticalCenter: parent.verticalCenter
                    symbol: "chevron.down"
                    size: 9
                    color: SystemColors.secondary(row.dark)
                }
            }
            MouseArea {
                anchors.fill: parent
                onClicked: targetMenu.popup()
            }
            PanelMenu {
                id: targetMenu
                dark: row.dark
                PanelMenuItem {
                    objectName: "menuProxy"; text: row.t.proxy; symbol: "bolt.shield"
                    dark: row.dark; language: row.panel.language
                    onTriggered: row.p.updateTarget(row.index, 0)
                }
                PanelMenuItem {
                    objectName: "menuDirect"; text: row.t.direct; symbol: "arrow.triangle.swap"
                    dark: row.dark; language: row.panel.language
                    onTriggered: row.p.updateTarget(row.index, 1)
                }
            }
        }
        PanelSwitch {
            objectName: "enabled"
            visible: row.hasRule
            scaleFactor: 0.75
            anchors.verticalCenter: parent.verticalCenter
            checked: row.ruleEnabled
            onToggled: on => row.p.toggleEnabled(row.index, on)
        }
        SymbolText {
            objectName: "remove"
            visible: row.hasRule
            symbol: "trash"
            size: 10.5
            color: SystemColors.secondary(row.dark)
            anchors.verticalCenter: parent.verticalCenter
            ToolTip.visible: removeArea.containsMouse
            ToolTip.text: row.t.removeRule
            MouseArea { id: removeArea; anchors.fill: parent; anchors.margins: -3; hoverEnabled: true; onClicked: row.p.removeRule(row.index) }
        }
        SmallButton {
            objectName: "addProxy"
            visible: !row.hasRule
            title: row.t.addProxy
            prominent: true
            tint: AppChrome.accent
            font: AppFonts.text(10.5, AppFonts.Regular, row.panel.language)
            dark: row.dark
            anchors.verticalCenter: parent.verticalCenter
            onClicked: row.p.setRule(row.index, 0)
        }
        SmallButton {
            objectName: "addDirect"
            visible: !row.hasRule
            title: row.t.addDirect
            font: AppFonts.text(10.5, AppFonts.Regular, row.panel.language)
            dark: row.dark
            anchors.verticalCenter: parent.verticalCenter
            onClicked: row.p.setRule(row.index, 1)
        }
    }

    PanelMenu {
        id: menu
        objectName: "contextMenu"
        minimumWidth: 220
        dark: row.dark
        PanelMenuItem {
            text: row.t.setProxy; symbol: "bolt.shield"; dark: row.dark; language: row.panel.language
            onTriggered: row.p.setRule(row.index, 0)
        }
        PanelMenuItem {
            text: row.t.setDirect; symbol: "arrow.triangle.swap"; dark: row.dark; language: row.panel.language
            onTriggered: row.p.setRule(row.index, 1)
        }
        PanelMenuSeparator { dark: row.dark }
        PanelMenuItem {
            text: row.t.launch; symbol: "paperplane"; dark: row.dark; language: row.panel.language
            onTriggered: row.p.launchWithProxy(row.index)
        }
        PanelMenuItem {
            text: row.t.reveal; symbol: "folder"; dark: row.dark; language: row.panel.language
            visible: row.appPath !== ""
            onTriggered: row.p.revealInFileViewer(row.index)
        }
        PanelMenuSeparator { dark: row.dark; visible: row.hasRule }
        PanelMenuItem {
            objectName: "removeRuleItem"
            text: row.t.removeRule; symbol: "trash"; destructive: true; dark: row.dark; language: row.panel.language
            visible: row.hasRule
            onTriggered: row.p.removeRule(row.index)
        }
    }
}
