import QtQuick
import QtQuick.Controls.Basic
import Ostrel.Kit

// A rounded-border text field bound one way: it shows `value` and reports
// each edit through edited(text); Return reports submitted().
TextField {
    id: root
    property string value
    property bool dark: false
    signal edited(string text)
    signal submitted()

    text: value
    onTextEdited: root.edited(text)
    onAccepted: root.submitted()
    implicitHeight: 22
    leftPadding: 6
    rightPadding: 6
    topPadding: 2
    bottomPadding: 2
    selectByMouse: true
    color: SystemColors.primary(dark)
    placeholderTextColor: SystemColors.tertiary(dark)
    background: Rectangle {
        radius: 5
        color: root.dark ? "#1e1f24" : "white"
        border.width: 1
        border.color: root.activeFocus ? AppChrome.accent : (root.dark ? "#3a3b40" : "#c8c8cc")
    }
    // An edit made elsewhere (the controller empties the draft) shows at once.
    onValueChanged: if (text !== value) text = value
}
