import QtQuick
import Ostrel.Kit

// A small switch-style toggle: reports the new state through toggled(on);
// the owner stores it and feeds `checked` back.
Item {
    id: root
    property bool checked: false
    property bool enabled_: true
    property real scaleFactor: 1
    signal toggled(bool on)

    implicitWidth: 32 * scaleFactor
    implicitHeight: 18 * scaleFactor
    opacity: enabled_ ? 1 : 0.45
    Accessible.role: Accessible.CheckBox
    Accessible.checked: checked

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.checked ? AppChrome.accent : "#8c8c92"
        Behavior on color { ColorAnimation { duration: 150 } }
        Rectangle {
            width: parent.height - 4
            height: width
            radius: width / 2
            y: 2
            x: root.checked ? parent.width - width - 2 : 2
            color: "white"
            Behavior on x { NumberAnimation { duration: 150; easing: Motion.easeInOut } }
        }
    }
    MouseArea {
        anchors.fill: parent
        enabled: root.enabled_
        onClicked: root.toggled(!root.checked)
    }
}
