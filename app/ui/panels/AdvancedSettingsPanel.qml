import QtQuick
import Ostrel.Kit

// Placeholder until the panel is built: the root view's contract only.
Item {
    id: root
    property var controller
    property var settings
    implicitWidth: 473
    implicitHeight: 620
}
