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

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: p.themeFill
        border.width: p.selected ? 0.5 : 0
        border.color: p.themeShadow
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
