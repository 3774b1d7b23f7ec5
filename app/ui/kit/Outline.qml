import QtQuick
import Ostrel.Kit.Core

// A border centred on its parent's outline, half inside and half outside, as
// the views stroke their shapes.
Rectangle {
    property real lineWidth: 1
    property real cornerRadius: 0

    anchors.fill: parent
    anchors.margins: -lineWidth / 2
    radius: cornerRadius + lineWidth / 2
    color: "transparent"
    border.width: lineWidth
    antialiasing: true
}
