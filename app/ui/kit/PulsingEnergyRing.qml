import QtQuick
import Ostrel.Kit.Core
import QtQuick.Shapes
import Qt5Compat.GraphicalEffects as GE

// The status card's emblem: a dashed ring round a glassy core with a symbol,
// coloured by the connection phase; while a connection is up or under way it
// glows, sends out two pulse rings in turn and slowly turns.
Item {
    id: root

    property int phase: 0
    property real size: 72
    property bool dark: false
    readonly property bool active: p.active
    readonly property alias presenter: p

    implicitWidth: p.frameSize
    implicitHeight: p.frameSize

    StatusRingPresenter {
        id: p
        phase: root.phase
        size: root.size
        dark: root.dark
    }

    // Glow.
    Rectangle {
        id: glowDisc
        visible: false
        anchors.centerIn: parent
        width: p.glowDiameter
        height: width
        radius: width / 2
        color: p.glowColor
    }
    GE.GaussianBlur {
        objectName: "glow"
        visible: p.active
        anchors.fill: glowDisc
        source: glowDisc
        radius: Effects.blurRadius(p.glowBlur)
        deviation: p.glowBlur
        samples: Effects.samples
        transparentBorder: true
    }

    // Pulse rings, their lines centred on the circle's edge.
    Rectangle {
        objectName: "firstPulse"
        visible: p.active
        anchors.centerIn: parent
        width: p.firstPulseDiameter + p.firstPulseLineWidth
        height: width
        radius: width / 2
        color: "transparent"
        border.width: p.firstPulseLineWidth
        border.color: p.ringColor
        opacity: p.pulseOpacity1
        antialiasing: true
    }
    Rectangle {
        objectName: "secondPulse"
        visible: p.active
        anchors.centerIn: parent
        width: p.secondPulseDiameter + p.secondPulseLineWidth
        height: width
        radius: width / 2
        color: "transparent"
        border.width: p.secondPulseLineWidth
        border.color: p.ringColor
        opacity: p.pulseOpacity2
        antialiasing: true
    }

    // Dashed ring, painted with an angular gradient and turned as a whole.
    Item {
        anchors.centerIn: parent
        width: p.size
        height: p.size
        rotation: p.rotationAngle

        Shape {
            id: dashes
            anchors.fill: parent
            visible: false
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeColor: "white"
                strokeWidth: p.dashLineWidth
                strokeStyle: ShapePath.DashLine
                dashPattern: p.dashPattern
                dashOffset: 0
                capStyle: ShapePath.FlatCap
                joinStyle: ShapePath.MiterJoin
                miterLimit: 10
                fillColor: "transparent"
                PathAngleArc {
                    centerX: p.size / 2
                    centerY: p.size / 2
                    radiusX: p.dashRadius
                    radiusY: p.dashRadius
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }
        GE.ConicalGradient {
            anchors.fill: parent
            source: dashes
            angle: 90
            gradient: Gradient {
                GradientStop { position: 0; color: p.dashFaintColor }
                GradientStop { position: 0.5; color: p.ringColor }
                GradientStop { position: 1; color: p.dashFaintColor }
            }
        }
    }

    // Core: a glassy disc with a light outline, casting its shadow.
    KitShadow {
        anchors.fill: core
        source: core
        blur: p.coreShadowRadius
        color: p.coreShadowColor
    }
    Item {
        id: core
        anchors.centerIn: parent
        width: p.coreDiameter
        height: width
        visible: false
        layer.enabled: true

        Shape {
            anchors.fill: parent
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeColor: "transparent"
                fillGradient: RadialGradient {
                    centerX: 0
                    centerY: 0
                    centerRadius: p.coreGradientEndRadius
                    focalX: 0
                    focalY: 0
                    focalRadius: p.coreGradientStartRadius
                    GradientStop { position: 0; color: p.coreGradientStart }
                    GradientStop { position: 0.5; color: p.coreGradientMid }
                    GradientStop { position: 1; color: p.coreGradientEnd }
                }
                PathAngleArc {
                    centerX: core.width / 2
                    centerY: core.height / 2
                    radiusX: core.width / 2
                    radiusY: core.height / 2
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }
        Rectangle {
            id: coreOutline
            visible: false
            anchors.fill: parent
            anchors.margins: -0.5
            radius: width / 2
            color: "transparent"
            border.width: 1
            antialiasing: true
        }
        GE.LinearGradient {
            anchors.fill: coreOutline
            source: coreOutline
            start: Qt.point(0, 0)
            end: Qt.point(width, height)
            gradient: Gradient {
                GradientStop { position: 0; color: p.coreOutlineStart }
                GradientStop { position: 1; color: p.coreOutlineEnd }
            }
        }
    }

    // Symbol, white fading to the ring colour, with its glow.
    KitShadow {
        anchors.fill: symbolMark
        source: symbolMark
        blur: p.symbolGlowRadius
        color: p.symbolGlowColor
    }
    Item {
        id: symbolMark
        anchors.centerIn: parent
        width: symbol.implicitWidth
        height: symbol.implicitHeight
        visible: false
        layer.enabled: true

        SymbolMark {
            id: symbol
            objectName: "symbol"
            name: p.symbol
            size: p.symbolSize
            color: "white"
            endColor: p.ringColor
        }
    }

    // Motion while active; back to rest when the connection is down.
    ParallelAnimation {
        running: p.active
        loops: Animation.Infinite
        NumberAnimation { target: p; property: "pulseScale1"; from: p.pulseRestScale; to: p.pulseTargetScale; duration: p.pulseDuration; easing: p.pulseCurve }
        NumberAnimation { target: p; property: "pulseOpacity1"; from: p.firstPulseRestOpacity; to: 0; duration: p.pulseDuration; easing: p.pulseCurve }
    }
    SequentialAnimation {
        running: p.active
        loops: Animation.Infinite
        PropertyAction { target: p; property: "pulseScale2"; value: p.pulseRestScale }
        PropertyAction { target: p; property: "pulseOpacity2"; value: p.secondPulseRestOpacity }
        PauseAnimation { duration: p.secondPulseDelay }
        ParallelAnimation {
            NumberAnimation { target: p; property: "pulseScale2"; to: p.pulseTargetScale; duration: p.pulseDuration; easing: p.pulseCurve }
            NumberAnimation { target: p; property: "pulseOpacity2"; to: 0; duration: p.pulseDuration; easing: p.pulseCurve }
        }
    }
    NumberAnimation {
        target: p
        property: "rotationAngle"
        from: 0
        to: 360
        duration: p.rotationDuration
        loops: Animation.Infinite
        running: p.active
    }
    ParallelAnimation {
        id: settle
        NumberAnimation { target: p; property: "pulseScale1"; to: p.pulseRestScale; duration: p.settleDuration; easing: p.settleCurve }
        NumberAnimation { target: p; property: "pulseOpacity1"; to: p.firstPulseRestOpacity; duration: p.settleDuration; easing: p.settleCurve }
        NumberAnimation { target: p; property: "pulseScale2"; to: p.pulseRestScale; duration: p.settleDuration; easing: p.settleCurve }
        NumberAnimation { target: p; property: "pulseOpacity2"; to: p.secondPulseRestOpacity; duration: p.settleDuration; easing: p.settleCurve }
        NumberAnimation { target: p; property: "rotationAngle"; to: 0; duration: p.settleDuration; easing: p.settleCurve }
    }
    onActiveChanged: active ? settle.stop() : settle.restart()
}
