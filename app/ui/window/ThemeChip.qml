import QtQuick
import QtQuick.Controls
import Ostrel.Kit
import Ostrel.Window.Core

// One theme chip: a symbol in a small capsule, lit when its theme is chosen.
Item {
    id: root

    property string value
    property string current
    property int language: 0
    property bool dark: false
    readonly property alias selected: p.selected

    signal picked()

    width: 18
    height: 16
    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    ToolTip.text: p.hint
    ToolTip.visible: hover.hovered
    ToolTip.delay: 800
    Accessible.role: Accessible.Button
    Accessible.name: p.hint

    TopBarChipPresenter {
        id: p
        value: root.value
        current: root.current
        language: root.language
        dark: root.dark
    }

    // The lit capsule, drawn with its shadow by the effect.
    KitShadow {
        anchors.fill: fill
        source: fill
        blur: 1
        color: p.themeShadow
        verticalOffset: 0.5
    }
    Rectangle {
        id: fill
        anchors.fill: parent
        visible: false
        radius: height / 2
        color: p.themeFill
        Behavior on color { ColorAnimation { duration: Motion.springDuration(0.22, 0.8); easing: Motion.spring(0.22, 0.8) } }
    }
    Text {
        objectName: "symbol"
        anchors.centerIn: parent
        text: Symbols.glyph(p.symbol)
        font: p.symbolFont
        color: p.symbolColor
    }
    HoverHandler {
        id: hover
    }
    MouseArea {
        anchors.fill: parent
        onClicked: root.picked()
    }
}
