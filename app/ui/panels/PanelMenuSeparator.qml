import QtQuick
import QtQuick.Controls.Basic
import Ostrel.Kit

// A thin line between groups of a PanelMenu.
MenuSeparator {
    id: separator
    property bool dark: false
    height: visible ? implicitHeight : 0
    topPadding: 3
    bottomPadding: 3
    contentItem: Rectangle {
        implicitHeight: 1
        color: separator.dark ? AppChrome.darkBorder : AppChrome.opacity(SystemColors.primary(false), 0.1)
    }
}
