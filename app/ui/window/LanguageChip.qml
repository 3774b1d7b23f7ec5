import QtQuick
import Ostrel.Kit
import Ostrel.Window.Core

// One language chip: "EN" or "中文", bold when its language is shown.
Text {
    id: root

    property string value
    property string current
    property bool dark: false
    readonly property alias selected: p.selected

    signal picked()

    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    text: p.label
    font: p.labelFont
    color: p.labelColor
    leftPadding: 3
    rightPadding: 3
    topPadding: 1
    bottomPadding: 1
    Accessible.role: Accessible.Button
    Accessible.name: p.label

    TopBarChipPresenter {
        id: p
        value: root.value
        current: root.current
        dark: root.dark
    }

    MouseArea {
        anchors.fill: parent
        onClicked: root.picked()
    }
}
