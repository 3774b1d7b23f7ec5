import QtQuick
import Ostrel.Kit.Core
import QtQuick.Shapes

// The recent throughput: download (accent, glowing) and upload (emerald) as
// smooth curves with filled areas over a faint three-line grid, on one scale.
Item {
    id: root

    // SpeedSample-like values, oldest first: downBytesPerSec, upBytesPerSec.
    property var samples: []
    property bool isConnected: false
    property bool dark: false
    // Smooth edges from one multisampled layer over the whole view. A host
    // that draws the view into an effect's hidden source turns it off and
    // multisamples that source: a multisampled layer inside one draws nothing.
    property bool multisampled: true
    readonly property alias presenter: p

    layer.enabled: multisampled
    layer.samples: 4

    implicitHeight: 64

    SparklinePresenter {
        id: p
        samples: root.samples
        width: root.width
        height: root.height
        connected: root.isConnected
        dark: root.dark
    }

    Repeater {
        model: p.gridLineY.length
        Rectangle {
            required property int index
            y: p.gridLineY[index]
            width: root.width
            height: 1
            color: p.gridLineColors[index]
        }
    }

    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: 0; y1: 0; x2: 0; y2: root.height
                GradientStop { position: 0; color: p.downAreaTop }
                GradientStop { position: 1; color: p.downAreaBottom }
            }
            PathSvg { path: p.downAreaPath }
        }
    }
    KitShadow {
        anchors.fill: downLine
        source: downLine
        blur: p.downGlowRadius
        color: p.downGlowColor
    }
    // The glow's source, a layer of its own: multisampled like the view, or
    // its line would be drawn without antialiasing.
    Shape {
        id: downLine
        anchors.fill: parent
        visible: false
        layer.enabled: true
        layer.samples: 4
        ShapePath {
            fillColor: "transparent"
            strokeColor: p.downLineColor
            strokeWidth: p.downLineWidth
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: p.downLinePath }
        }
    }
    Shape {
        anchors.fill: parent
        ShapePath {
            strokeColor: "transparent"
            fillGradient: LinearGradient {
                x1: 0; y1: 0; x2: 0; y2: root.height
                GradientStop { position: 0; color: p.upAreaTop }
                GradientStop { position: 1; color: p.upAreaBottom }
            }
            PathSvg { path: p.upAreaPath }
        }
    }
    Shape {
        anchors.fill: parent
        ShapePath {
            fillColor: "transparent"
            strokeColor: p.upLineColor
            strokeWidth: p.upLineWidth
            capStyle: ShapePath.RoundCap
            joinStyle: ShapePath.RoundJoin
            PathSvg { path: p.upLinePath }
        }
    }
}
