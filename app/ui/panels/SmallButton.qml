import QtQuick
import Ostrel.Kit

// A small push button: bordered, or filled with its tint when prominent.
Rectangle {
    id: root
    property string title
    property string symbol
    // A width the title wraps in; 0 for its own.
    property real titleWidth: 0
    readonly property real implicitTitleWidth: label.implicitWidth
    // After the title, as a pop-up button's chevrons.
    property string trailingSymbol
    property font font: AppFonts.text(10.5, AppFonts.Regular, 0)
    property bool prominent: false
    property color tint: AppChrome.accent
    property bool dark: false
    property real horizontalPadding: 7
    property real verticalPadding: 2
    signal clicked()

    implicitWidth: row.implicitWidth + 2 * horizontalPadding
    implicitHeight: row.implicitHeight + 2 * verticalPadding
    radius: 5
    color: prominent ? (area.pressed ? Qt.darker(tint, 1.15) : tint) : (dark ? "#2c2d33" : (area.pressed ? "#e4e4e8" : "white"))
    border.width: prominent ? 0 : 0.8
    border.color: dark ? "#45464c" : "#c4c4c8"
    Accessible.role: Accessible.Button
    Accessible.name: title

    Row {
        id: row
        anchors.centerIn: parent
        spacing: 4
        SymbolText {
            visible: root.symbol !== ""
            symbol: root.symbol
            size: root.font.pixelSize > 0 ? root.font.pixelSize : 11
            color: label.color
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            id: label
            objectName: "label"
            anchors.verticalCenter: parent.verticalCenter
            width: root.titleWidth > 0 ? root.titleWidth : implicitWidth
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            text: root.title
            font: root.font
            color: root.prominent ? "white" : SystemColors.primary(root.dark)
        }
        SymbolText {
            visible: root.trailingSymbol !== ""
            symbol: root.trailingSymbol
            size: 9
            color: SystemColors.secondary(root.dark)
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
