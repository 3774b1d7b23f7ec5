import QtQuick
import Ostrel.Kit

// The capsule the top bar's chips sit in.
Item {
    id: root

    property bool dark: false
    property real horizontalPadding: 4
    property alias spacing: row.spacing
    default property alias content: row.data

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    width: implicitWidth
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.dark ? AppChrome.darkCardBgSecondary : AppChrome.opacity(SystemColors.primary(false), 0.045)
        Outline {
            lineWidth: 0.8
            cornerRadius: parent.radius
            border.color: root.dark ? AppChrome.darkBorder : AppChrome.opacity(SystemColors.primary(false), 0.06)
        }
    }
    Row {
        id: row
        leftPadding: root.horizontalPadding
        rightPadding: root.horizontalPadding
        topPadding: 2
        bottomPadding: 2
    }
}
