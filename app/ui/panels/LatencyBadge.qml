import QtQuick
import Ostrel.Kit

// A gateway's latency pill: measuring, no result, unreachable or the time.
Item {
    id: root
    property var card
    property bool dark: false
    objectName: "badge"
    readonly property string kind: card.badgeKind
    implicitWidth: content.implicitWidth + 14
    implicitHeight: content.implicitHeight + 7
    width: implicitWidth
    height: implicitHeight

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: root.card.badgeBackground
        border.width: root.kind === "latency" ? 0.8 : 0
        border.color: root.card.badgeOutline
    }
    Row {
        id: content
        anchors.centerIn: parent
        spacing: 3
        Spinner {
            visible: root.kind === "probing"
            size: 10
            color: SystemColors.secondary(root.dark)
            anchors.verticalCenter: parent.verticalCenter
        }
        Rectangle {
            visible: root.kind === "unreachable" || root.kind === "latency"
            width: 5; height: 5; radius: 2.5
            color: root.card.badgeDot
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            objectName: "badgeText"
            anchors.verticalCenter: parent.verticalCenter
            text: root.card.badgeText
            font: root.card.badgeFont
            color: root.card.badgeForeground
        }
    }
}
