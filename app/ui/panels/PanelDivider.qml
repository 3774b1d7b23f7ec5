import QtQuick
import Ostrel.Kit

// A hairline across the panel in the separator colour.
Rectangle {
    property bool dark: false
    implicitHeight: 1
    color: SystemColors.separator(dark)
}
