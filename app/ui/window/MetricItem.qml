import QtQuick
import Ostrel.Kit
import Ostrel.Window.Core

// One metric of the throughput card: icon, label, and value with its unit.
Item {
    id: root

    property string icon
    property color tint
    property string label
    property string value
    property string unit
    property int language: 0
    property bool dark: false

    implicitHeight: row.implicitHeight
    height: implicitHeight

    Row {
        id: row
        x: 4
        width: root.width - 8
        spacing: 6
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: Symbols.glyph(root.icon)
            font: Symbols.font(13)
            color: root.tint
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 0.5
            width: Math.max(0, row.width - x)
            Text {
                objectName: "label"
                width: parent.width
                text: root.label
                textFormat: Text.PlainText
                font: AppFonts.system(9, Font.Medium)
                color: SystemColors.secondary(root.dark)
                elide: Text.ElideRight
                maximumLineCount: 1
            }
            Row {
                spacing: 1.5
                Text {
                    id: valueText
                    objectName: "value"
                    text: root.value
                    textFormat: Text.PlainText
                    font: WindowStyle.mono(11.5, Font.Bold)
                    color: SystemColors.primary(root.dark)
                    maximumLineCount: 1
                }
                Text {
                    objectName: "unit"
                    visible: root.unit !== ""
                    anchors.baseline: valueText.baseline
                    text: root.unit
                    textFormat: Text.PlainText
                    font: AppFonts.system(8.5, Font.Medium)
                    color: SystemColors.secondary(root.dark)
                }
            }
        }
    }
}
