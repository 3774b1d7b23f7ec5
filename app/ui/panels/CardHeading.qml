import QtQuick
import Ostrel.Kit
import Ostrel.Panels.Core

// A card's heading row: a tinted symbol and a title, with room on the right.
Item {
    id: heading
    property string symbol
    property real symbolSize: 12.5
    property color tint: AppChrome.accent
    property string title
    property int language: 0
    property bool dark: false
    default property alias trailing: trailingRow.data
    implicitHeight: Math.max(icon.implicitHeight, label.implicitHeight)

    Row {
        spacing: 8
        anchors.verticalCenter: parent.verticalCenter
        SymbolText { id: icon; symbol: heading.symbol; size: heading.symbolSize; color: heading.tint; anchors.verticalCenter: parent.verticalCenter }
        Text {
            id: label
            anchors.verticalCenter: parent.verticalCenter
            text: heading.title
            font: PanelFonts.text(11, AppFonts.Regular, heading.language, Font.DemiBold)
            color: SystemColors.primary(heading.dark)
        }
    }
    Row {
        id: trailingRow
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
    }
}
