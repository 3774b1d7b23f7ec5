import QtQuick
import QtQuick.Controls.Basic
import Ostrel.Kit

// A menu of the panels, drawn in the palette of the current scheme.
Menu {
    id: menu
    property bool dark: false
    padding: 4
    // Kept inside the window, however near its edge it opens.
    margins: 6
    // Wide enough for the longest title it holds (the Chinese ones run longest).
    property real minimumWidth: 150
    implicitWidth: minimumWidth
    background: Rectangle {
        radius: 7
        color: menu.dark ? AppChrome.darkCardBgSecondary : "white"
        border.width: 0.8
        border.color: menu.dark ? AppChrome.darkBorder : AppChrome.opacity(SystemColors.primary(false), 0.14)
    }
}
