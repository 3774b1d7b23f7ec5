import QtQuick
import Ostrel.Kit
import Ostrel.Window.Core

// One label and value of the telemetry card; the value can be selected.
Item {
    id: root

    property string label
    property string value
    property bool isMono: false
    // The value's colour; the primary label colour when unset.
    property var valueColor: undefined
    property int language: 0
    property bool dark: false

    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight)
    height: implicitHeight

    Text {
        id: labelText
        objectName: "label"
        anchors.verticalCenter: parent.verticalCenter
        text: root.label
        textFormat: Text.PlainText
        font: AppFonts.text(10, AppFonts.Regular, root.language)
        color: SystemColors.secondary(root.dark)
    }
    TextEdit {
        id: valueText
        objectName: "value"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: Math.min(implicitWidth, Math.max(0, root.width - labelText.implicitWidth - 6))
        clip: true
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        horizontalAlignment: TextEdit.AlignRight
        text: root.value
        font: root.isMono ? WindowStyle.mono(10.5, Font.Medium)
                          : WindowStyle.text(10.5, AppFonts.Medium, root.language, Font.Medium)
        color: root.valueColor !== undefined ? root.valueColor : SystemColors.primary(root.dark)
    }
}
