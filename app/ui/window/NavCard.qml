import QtQuick
import Ostrel.Kit
import Ostrel.Window.Core
import QtQuick.Shapes

// One navigation card: icon tile, title and subtitle, an optional badge and a
// chevron; highlighted while its panel is shown.
Item {
    id: root

    property bool active: false
    property string emoji
    property string systemIcon
    property string title
    property string subtitle
    // undefined: no badge.
    property var badgeText: undefined
    property int language: 0
    property bool dark: false
    readonly property alias presenter: p

    signal clicked()

    implicitHeight: row.implicitHeight + 16
    height: implicitHeight
    Accessible.role: Accessible.Button
    Accessible.name: title

    NavCardPresenter {
        id: p
        active: root.active
        dark: root.dark
        language: root.language
    }

    Rectangle {
        anchors.fill: parent
        radius: 10
        gradient: Gradient {
            orientation: Gradient.Horizontal
            GradientStop {
                position: 0
                color: p.fillStart
                Behavior on color { ColorAnimation { duration: 140; easing: Motion.easeInOut } }
            }
            GradientStop {
                position: 1
                color: p.fillEnd
                Behavior on color { ColorAnimation { duration: 140; easing: Motion.easeInOut } }
            }
        }
        Outline {
            lineWidth: 0.8
            cornerRadius: 10
            border.color: p.stroke
        }
    }

    Row {
        id: row
        x: 10
        anchors.verticalCenter: parent.verticalCenter
        width: root.width - 20
        spacing: 10

        Rectangle {
            objectName: "iconTile"
            visible: root.emoji !== "" || root.systemIcon !== ""
            anchors.verticalCenter: parent.verticalCenter
            width: 26
            height: 26
            radius: 6
            color: root.emoji !== "" ? p.emojiTileFill : p.symbolTileFill
            Text {
                anchors.centerIn: parent
                text: root.emoji !== "" ? root.emoji : Symbols.glyph(root.systemIcon)
                font: root.emoji !== "" ? AppFonts.emoji(16) : Symbols.font(12.5)
                color: p.symbolColor
            }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 1
            width: row.width - x - trailing.width - row.spacing
            Text {
                objectName: "title"
                width: parent.width
                text: root.title
                textFormat: Text.PlainText
                font: p.titleFont
                color: p.titleColor
                elide: Text.ElideRight
                // One line, cut at its end where it lacks room: the layout check lets it.
                property bool mayBeCut: true
                maximumLineCount: 1
            }
            Text {
                objectName: "subtitle"
                width: parent.width
                text: root.subtitle
                textFormat: Text.PlainText
                font: p.subtitleFont
                color: p.subtitleColor
                elide: Text.ElideRight
                // One line, cut at its end where it lacks room: the layout check lets it.
                property bool mayBeCut: true
                maximumLineCount: 1
            }
        }
        Row {
            id: trailing
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            Text {
                objectName: "badge"
                visible: root.badgeText !== undefined && root.badgeText !== null
                anchors.verticalCenter: parent.verticalCenter
                text: visible ? root.badgeText : ""
                textFormat: Text.PlainText
                font: WindowStyle.mono(9.5, Font.DemiBold)
                color: p.badgeColor
                leftPadding: 5.5
                rightPadding: 5.5
                topPadding: 1.5
                bottomPadding: 1.5
                Rectangle {
                    z: -1
                    anchors.fill: parent
                    radius: height / 2
                    color: p.badgeFill
                }
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: Symbols.glyph("chevron.right")
                font: Symbols.font(8.5)
                color: p.chevronColor
            }
        }
    }

    MouseArea {
        objectName: "tapArea"
        anchors.fill: parent
        onClicked: root.clicked()
    }
}
