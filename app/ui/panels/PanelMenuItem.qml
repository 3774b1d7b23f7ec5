import QtQuick
import QtQuick.Controls.Basic
import Ostrel.Kit

// An entry of a PanelMenu: an optional symbol before the title, a checkmark
// after it when marked, the coral of the palette when it destroys something.
MenuItem {
    id: item
    property string symbol
    property bool marked: false
    property bool destructive: false
    property bool dark: false
    property int language: 0
    readonly property color tint: !enabled ? SystemColors.tertiary(dark)
                                 : highlighted ? "white"
                                 : destructive ? AppChrome.coral : SystemColors.primary(dark)

    // An item the menu leaves out takes no room.
    height: visible ? implicitHeight : 0
    implicitHeight: 24
    leftPadding: 8
    rightPadding: 8
    indicator: null
    arrow: null
    contentItem: Row {
        spacing: 6
        SymbolMark {
            visible: item.symbol !== ""
            anchors.verticalCenter: parent.verticalCenter
            name: item.symbol
            size: 12
            color: item.tint
        }
        Text {
            objectName: "title"
            anchors.verticalCenter: parent.verticalCenter
            text: item.text
            textFormat: Text.PlainText
            font: AppFonts.text(12, AppFonts.Regular, item.language)
            color: item.tint
        }
        SymbolMark {
            objectName: "mark"
            visible: item.marked
            anchors.verticalCenter: parent.verticalCenter
            name: "checkmark"
            size: 12
            color: item.highlighted ? "white" : AppChrome.accent
        }
    }
    background: Rectangle {
        implicitWidth: 140
        radius: 4
        color: item.highlighted ? AppChrome.accent : "transparent"
    }
}
