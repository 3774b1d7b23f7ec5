import QtQuick
import Ostrel.Kit.Core

// A quiet text link with an optional small icon: grey at rest, accent under
// the pointer, greyed out and inert when disabled.
Item {
    id: root

    property string title
    property int language: 0
    property var systemImage: undefined
    property bool disabled: false
    property bool dark: false
    readonly property alias hovering: p.hovering

    signal clicked()

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    Accessible.role: Accessible.Button
    Accessible.name: title

    QuietLinkButtonPresenter {
        id: p
        language: root.language
        systemImage: root.systemImage
        disabled: root.disabled
        dark: root.dark
        pointerInside: hover.hovered
    }

    Row {
        id: row
        spacing: p.spacing

        Text {
            objectName: "icon"
            visible: p.showIcon
            anchors.verticalCenter: parent.verticalCenter
            text: p.iconGlyph
            font: p.iconFont
            color: p.foreground
        }
        Text {
            objectName: "title"
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            textFormat: Text.PlainText
            font: p.titleFont
            color: p.foreground
        }
    }

    HoverHandler {
        id: hover
    }
    MouseArea {
        anchors.fill: parent
        enabled: p.interactive
        onClicked: root.clicked()
    }
}
