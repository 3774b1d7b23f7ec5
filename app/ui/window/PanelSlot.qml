import QtQuick
import Ostrel.Kit

// One panel of the right-hand area: made afresh each time it is chosen,
// fading in, and fading out before it is dropped.
Loader {
    id: slot

    property bool shown: false

    anchors.centerIn: parent
    width: Math.min(parent.width, 473)
    height: Math.min(parent.height, 620)
    active: shown || opacity > 0
    visible: opacity > 0
    opacity: shown ? 1 : 0
    Behavior on opacity { NumberAnimation { duration: 160; easing: Motion.easeInOut } }

    onLoaded: {
        item.width = Qt.binding(() => slot.width)
        item.height = Qt.binding(() => slot.height)
    }
}
