import QtQuick
import Ostrel.Kit.Core

// A small indeterminate activity indicator: twelve spokes whose brightness
// steps round.
Item {
    id: root

    property real size: 16
    property color color: "white"
    property int step: 0

    implicitWidth: size
    implicitHeight: size

    SpinnerPresenter {
        id: p
        size: root.size
    }

    NumberAnimation on step {
        from: 0
        to: p.spokeCount
        duration: p.period
        loops: Animation.Infinite
        running: root.visible
    }

    Repeater {
        model: p.spokeCount

        Rectangle {
            required property int index

            x: p.spokeX
            y: p.spokeY
            width: p.spokeWidth
            height: p.spokeLength
            radius: width / 2
            color: root.color
            opacity: p.spokeOpacity(index, root.step)
            antialiasing: true
            transform: Rotation {
                origin.x: p.spokeWidth / 2
                origin.y: p.pivotY
                angle: p.spokeAngle(index)
            }
        }
    }
}
