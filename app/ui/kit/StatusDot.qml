import QtQuick
import Ostrel.Kit.Core

// The small coloured dot of the status pills; while pulsing it glows and
// breathes with a halo.
Item {
    id: root

    property color color: AppChrome.accent
    property bool pulsing: false

    implicitWidth: p.frameSize
    implicitHeight: p.frameSize

    StatusDotPresenter {
        id: p
        color: root.color
        pulsing: root.pulsing
    }

    Rectangle {
        objectName: "halo"
        visible: p.haloVisible
        anchors.centerIn: parent
        width: p.frameSize
        height: p.frameSize
        radius: width / 2
        color: p.haloColor
        scale: p.haloScale
        opacity: p.haloOpacity
    }

    KitShadow {
        visible: root.pulsing
        anchors.fill: dot
        source: dot
        blur: p.dotShadowRadius
        color: p.dotShadowColor
    }
    Rectangle {
        id: dot
        anchors.centerIn: parent
        width: p.dotSize
        height: p.dotSize
        radius: width / 2
        color: root.color
    }

    // Breathing starts from the small, bright halo each time.
    SequentialAnimation {
        running: root.pulsing
        loops: Animation.Infinite
        NumberAnimation { target: p; property: "breath"; from: 0; to: 1; duration: p.breathDuration; easing: p.breathCurve }
        NumberAnimation { target: p; property: "breath"; from: 1; to: 0; duration: p.breathDuration; easing: p.breathCurve }
    }
    NumberAnimation {
        id: still
        target: p
        property: "breath"
        to: 0
        duration: p.stillDuration
        easing: p.stillCurve
    }
    onPulsingChanged: if (!pulsing) still.restart()
}
