import QtQuick
import Ostrel.Kit

Rectangle {
    property bool dark: false
    anchors.verticalCenter: parent ? parent.verticalCenter : undefined
    width: 1
    height: 22
    color: dark ? AppChrome.darkBorder : AppChrome.opacity(SystemColors.primary(false), 0.06)
}
