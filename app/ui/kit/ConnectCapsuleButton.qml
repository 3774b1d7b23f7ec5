import QtQuick
import Ostrel.Kit.Core
import QtQuick.Shapes

// The status card's full-width connect and disconnect button: a capsule whose
// gradient follows the connection phase, with a spinner while the connection
// is busy; it grows a little under the pointer and ignores clicks while a
// disconnect is in progress.
Item {
    id: root

    property string title
    property int phase: 0
    property int language: 0
    property bool dark: false
    readonly property alias hovering: p.hovering

    signal clicked()

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    activeFocusOnTab: false
    Accessible.role: Accessible.Button
    Accessible.name: title

    ConnectCapsulePresenter {
        id: p
        phase: root.phase
        language: root.language
        width: root.width
        height: root.height
        pointerInside: hover.hovered
    }

    Item {
        id: body
        anchors.fill: parent
        opacity: p.opacity
        scale: p.scale
        Behavior on scale { NumberAnimation { duration: p.hoverDuration; easing: p.hoverCurve } }

        // The effect draws the capsule with its shadow.
        KitShadow {
            anchors.fill: capsule
            source: capsule
            blur: p.shadowRadius
            color: p.shadowColor
            verticalOffset: p.shadowOffsetY
            Behavior on blur { NumberAnimation { duration: p.hoverDuration; easing: p.hoverCurve } }
            Behavior on color { ColorAnimation { duration: p.hoverDuration; easing: p.hoverCurve } }
        }
        Shape {
            id: capsule
            objectName: "capsule"
            anchors.fill: parent
            anchors.margins: -p.outlineMargin
            visible: false
            layer.enabled: true
            layer.samples: 4
            ShapePath {
                strokeColor: p.borderColor
                strokeWidth: p.borderWidth
                capStyle: ShapePath.FlatCap
                joinStyle: ShapePath.MiterJoin
                miterLimit: 10
                Behavior on strokeColor { ColorAnimation { duration: p.hoverDuration; easing: p.hoverCurve } }
                fillGradient: LinearGradient {
                    x1: 0; y1: 0; x2: root.width; y2: root.height
                    GradientStop {
                        position: 0
                        color: p.fillStart
                        Behavior on color { ColorAnimation { duration: p.phaseDuration; easing: p.phaseCurve } }
                    }
                    GradientStop {
                        position: 1
                        color: p.fillEnd
                        Behavior on color { ColorAnimation { duration: p.phaseDuration; easing: p.phaseCurve } }
                    }
                }
                PathSvg { path: p.outlinePath }
            }
        }

        Row {
            id: row
            anchors.centerIn: parent
            spacing: p.spacing
            topPadding: p.verticalPadding
            bottomPadding: p.verticalPadding

            Spinner {
                objectName: "spinner"
                visible: p.busy
                anchors.verticalCenter: parent.verticalCenter
                size: p.spinnerSize
                color: p.foreground
            }
            Text {
                objectName: "title"
                anchors.verticalCenter: parent.verticalCenter
                text: root.title
                textFormat: Text.PlainText
                font: p.captionFont
                color: p.foreground
            }
        }
    }

    // Only the capsule takes the pointer.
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
        enabled: p.clickable
        onClicked: root.clicked()
    }
}
