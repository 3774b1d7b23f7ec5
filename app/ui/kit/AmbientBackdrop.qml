import QtQuick
import Ostrel.Kit.Core
import QtQuick.Shapes

// The main window's background: a base colour with two large radial glows,
// the top-left one tinted by the connection phase, cross-fading on a change.
Item {
    id: root

    property int phase: 0
    property bool dark: false

    AmbientBackdropPresenter {
        id: p
        phase: root.phase
        dark: root.dark
        width: root.width
        height: root.height
    }

    Rectangle {
        anchors.fill: parent
        color: p.baseColor
    }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: "transparent"
            fillGradient: RadialGradient {
                centerX: p.phaseGlowCenter.x
                centerY: p.phaseGlowCenter.y
                centerRadius: p.phaseGlowEndRadius
                focalX: centerX
                focalY: centerY
                focalRadius: p.phaseGlowStartRadius
                GradientStop {
                    position: 0
                    color: p.phaseGlowColor
                    Behavior on color { ColorAnimation { duration: p.phaseTransitionDuration; easing: p.phaseTransitionCurve } }
                }
                GradientStop {
                    position: 1
                    color: p.phaseGlowClear
                    Behavior on color { ColorAnimation { duration: p.phaseTransitionDuration; easing: p.phaseTransitionCurve } }
                }
            }
            PathLine { x: root.width; y: 0 }
            PathLine { x: root.width; y: root.height }
            PathLine { x: 0; y: root.height }
            PathLine { x: 0; y: 0 }
        }
    }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: "transparent"
            fillGradient: RadialGradient {
                centerX: p.deepGlowCenter.x
                centerY: p.deepGlowCenter.y
                centerRadius: p.deepGlowEndRadius
                focalX: centerX
                focalY: centerY
                focalRadius: p.deepGlowStartRadius
                GradientStop {
                    position: 0
                    color: p.deepGlowColor
                    Behavior on color { ColorAnimation { duration: p.phaseTransitionDuration; easing: p.phaseTransitionCurve } }
                }
                GradientStop { position: 1; color: p.deepGlowClear }
            }
            PathLine { x: root.width; y: 0 }
            PathLine { x: root.width; y: root.height }
            PathLine { x: 0; y: root.height }
            PathLine { x: 0; y: 0 }
        }
    }
}
