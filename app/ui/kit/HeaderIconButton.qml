import QtQuick
import Ostrel.Kit.Core
import QtQuick.Controls

// A round icon-only header button with a tooltip; its icon can spin.
Item {
    id: root

    property string systemImage
    property real size: 26
    property bool isRotating: false
    property bool disabled: false
    property var tooltip: undefined
    property bool dark: false
    property real iconAngle: 0
    readonly property alias hovering: p.hovering
    readonly property alias helpText: p.helpText

    signal clicked()

    implicitWidth: size
    implicitHeight: size
    Accessible.role: Accessible.Button
    Accessible.name: p.helpText
    ToolTip.text: p.helpText
    ToolTip.visible: p.tooltipVisible
    ToolTip.delay: 800

    HeaderIconButtonPresenter {
        id: p
        systemImage: root.systemImage
        size: root.size
        disabled: root.disabled
        tooltip: root.tooltip
        dark: root.dark
        pointerInside: hover.hovered
    }

    Rectangle {
        objectName: "circle"
        anchors.fill: parent
        radius: width / 2
        color: p.fill
        Outline {
            lineWidth: p.borderWidth
            cornerRadius: parent.radius
            border.color: p.border
        }
    }
    Text {
        objectName: "icon"
        anchors.centerIn: parent
        text: p.iconGlyph
        font: p.iconFont
        color: p.iconColor
        rotation: root.iconAngle
    }

    NumberAnimation on iconAngle {
        from: 0
        to: 360
        duration: p.spinDuration
        loops: Animation.Infinite
        running: root.isRotating
    }
    NumberAnimation {
        id: upright
        target: root
        property: "iconAngle"
        to: 0
        duration: p.uprightDuration
        easing: p.uprightCurve
    }
    onIsRotatingChanged: if (!isRotating) upright.restart()

    // Only the circle takes the pointer.
    RoundedMask {
        id: mask
        width: root.width
        height: root.height
    }
    containmentMask: mask
    HoverHandler {
        id: hover
    }
    MouseArea {
        anchors.fill: parent
        containmentMask: mask
        enabled: p.interactive
        onClicked: root.clicked()
    }
}
