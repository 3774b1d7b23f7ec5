import QtQuick
import Ostrel.Kit

Rectangle {
    property bool dark: false
    width: parent ? parent.width : 0
    height: 1
    color: AppChrome.opacity(SystemColors.separator(dark), dark ? 0.05 : 0.08)
}
