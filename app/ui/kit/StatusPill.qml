import QtQuick
import Ostrel.Kit.Core

// A rounded status chip: a dot (optionally breathing), a monospaced title, an
// optional dim subtitle after a bar and an optional tinted badge.
Item {
    id: root

    property color dotColor: AppChrome.emerald
    property bool pulsing: false
    property string title
    // Optional texts: undefined means absent. An empty subtitle shows nothing;
    // an empty badge still draws its small capsule.
    property var subtitle: undefined
    property var badge: undefined
    property color badgeColor: AppChrome.accent
    property bool dark: false

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight

    StatusPillPresenter {
        id: p
        subtitle: root.subtitle
        badge: root.badge
        badgeColor: root.badgeColor
        dark: root.dark
    }

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: p.background
        Outline {
            lineWidth: p.borderWidth
            cornerRadius: parent.radius
            border.color: p.border
        }
    }

    Row {
        id: row
        anchors.centerIn: parent
        spacing: p.spacing
        leftPadding: p.horizontalPadding
        rightPadding: p.horizontalPadding
        topPadding: p.verticalPadding
        bottomPadding: p.verticalPadding

        StatusDot {
            anchors.verticalCenter: parent.verticalCenter
            color: root.dotColor
            pulsing: root.pulsing
        }
        Text {
            objectName: "title"
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            textFormat: Text.PlainText
            font: p.titleFont
            color: p.titleColor
        }
        Text {
            objectName: "separator"
            visible: p.showSubtitle
            anchors.verticalCenter: parent.verticalCenter
            text: p.separatorText
            font: p.separatorFont
            color: p.separatorColor
        }
        Text {
            objectName: "subtitle"
            visible: p.showSubtitle
            anchors.verticalCenter: parent.verticalCenter
            text: p.subtitleText
            textFormat: Text.PlainText
            font: p.subtitleFont
            color: p.subtitleColor
        }
        Text {
            objectName: "badge"
            visible: p.showBadge
            anchors.verticalCenter: parent.verticalCenter
            leftPadding: p.badgeHorizontalPadding
            rightPadding: p.badgeHorizontalPadding
            topPadding: p.badgeVerticalPadding
            bottomPadding: p.badgeVerticalPadding
            text: p.badgeText
            textFormat: Text.PlainText
            font: p.badgeFont
            color: root.badgeColor
            Rectangle {
                z: -1
                anchors.fill: parent
                radius: height / 2
                color: p.badgeFill
            }
        }
    }
}
