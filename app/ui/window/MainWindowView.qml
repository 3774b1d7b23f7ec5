import QtQuick
import Ostrel.Kit
import Ostrel.Panels

// Placeholder until the main window is built: the shell's contract only.
Item {
    id: root
    property var controller
    property var settings
    property var notifications
    property var traffic
    implicitWidth: 760
    implicitHeight: 620
}
