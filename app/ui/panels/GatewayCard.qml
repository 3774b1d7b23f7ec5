import QtQuick
import Ostrel.Kit

// One gateway: flag, title with the "Selected" badge, caption, latency badge
// and the checkmark. `card` is one of ExitRegionPresenter's card maps.
Item {
    id: root
    property var card
    property bool dark: false
    property bool animate: false
    property int springDuration: 300
    signal tapped()

    objectName: "gateway_" + card.id
    implicitHeight: row.implicitHeight + 14
    readonly property var spring: Motion.spring(0.22, 0.8)

    Rectangle {
        anchors.fill: parent
        radius: 8
        color: root.card.fill
        Behavior on color { enabled: root.animate; ColorAnimation { duration: root.springDuration; easing: root.spring } }
    }

    Row {
        id: row
        x: 10
        width: parent.width - 20
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Rectangle {
            width: 32; height: 32
            radius: 7
            color: root.card.flagBackground
            anchors.verticalCenter: parent.verticalCenter
            Text {
                anchors.centerIn: parent
                text: root.card.flag
                font: AppFonts.emoji(18)
            }
        }
        Column {
            id: texts
            anchors.verticalCenter: parent.verticalCenter
            width: row.width - 32 - badge.width - check.width - 30
            spacing: 1
            Row {
                spacing: 6
                Text {
                    objectName: "title"
                    text: root.card.title
                    font: root.card.titleFont
                    color: root.card.titleColor
                    Behavior on color { enabled: root.animate; ColorAnimation { duration: root.springDuration; easing: root.spring } }
                }
                Text {
                    objectName: "selectedBadge"
                    visible: opacity > 0
                    opacity: root.card.selected ? 1 : 0
                    Behavior on opacity { enabled: root.animate; NumberAnimation { duration: root.springDuration; easing: root.spring } }
                    anchors.verticalCenter: parent.verticalCenter
                    text: root.card.selectedText
                    font: root.card.selectedFont
                    color: AppChrome.accent
                    leftPadding: 5; rightPadding: 5; topPadding: 1; bottomPadding: 1
                    Rectangle { z: -1; anchors.fill: parent; radius: height / 2; color: root.card.selectedBackground }
                }
            }
            // No line limit: the notes at the end ("Great for video") must stay.
            Text {
                objectName: "subtitle"
                width: parent.width
                wrapMode: Text.Wrap
                text: root.card.subtitle
                font: root.card.subtitleFont
                color: root.card.subtitleColor
                Behavior on color { enabled: root.animate; ColorAnimation { duration: root.springDuration; easing: root.spring } }
            }
        }
        LatencyBadge {
            id: badge
            anchors.verticalCenter: parent.verticalCenter
            card: root.card
            dark: root.dark
        }
        Text {
            id: check
            objectName: "checkmark"
            anchors.verticalCenter: parent.verticalCenter
            width: root.card.selected ? glyphWidth.advanceWidth : 0
            TextMetrics { id: glyphWidth; font: check.font; text: check.text }
            opacity: root.card.selected ? 1 : 0
            scale: root.card.selected ? 1 : 0.01
            Behavior on opacity { enabled: root.animate; NumberAnimation { duration: root.springDuration; easing: root.spring } }
            Behavior on scale { enabled: root.animate; NumberAnimation { duration: root.springDuration; easing: root.spring } }
            text: Symbols.glyph("checkmark.circle.fill")
            font: Symbols.font(14)
            color: AppChrome.accent
        }
    }

    // The whole card is the hit area, empty space included.
    MouseArea {
        anchors.fill: parent
        onClicked: root.tapped()
    }
}
