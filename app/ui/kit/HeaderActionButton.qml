import QtQuick
import Ostrel.Kit.Core

// A capsule header button with a title, an optional icon or a loading
// spinner, in a quiet or an accent-tinted prominent variant.
Item {
    id: root

    property string title
    property var systemImage: undefined
    property var iconTint: undefined
    property bool isProminent: false
    property bool isLoading: false
    property bool disabled: false
    property int language: 0
    property bool dark: false
    readonly property alias hovering: p.hovering

    signal clicked()

    implicitWidth: row.implicitWidth
    implicitHeight: row.implicitHeight
    Accessible.role: Accessible.Button
    Accessible.name: title

    HeaderActionButtonPresenter {
        id: p
        systemImage: root.systemImage
        iconTint: root.iconTint
        isProminent: root.isProminent
        isLoading: root.isLoading
        disabled: root.disabled
        language: root.language
        dark: root.dark
        pointerInside: hover.hovered
    }

    Rectangle {
        objectName: "capsule"
        anchors.fill: parent
        radius: height / 2
        color: p.fill
        Outline {
            lineWidth: p.borderWidth
            cornerRadius: parent.radius
            border.color: p.border
        }
    }

    Row {
        id: row
        spacing: p.spacing
        leftPadding: p.horizontalPadding
        rightPadding: p.horizontalPadding
        topPadding: p.verticalPadding
        bottomPadding: p.verticalPadding

        Spinner {
            objectName: "spinner"
            visible: p.showSpinner
            anchors.verticalCenter: parent.verticalCenter
            size: p.spinnerSize
            color: p.spinnerColor
        }
        Text {
            objectName: "icon"
            visible: p.showIcon
            anchors.verticalCenter: parent.verticalCenter
            text: p.iconGlyph
            font: p.iconFont
            color: p.iconColor
        }
        Text {
            objectName: "title"
            anchors.verticalCenter: parent.verticalCenter
            text: root.title
            textFormat: Text.PlainText
            font: p.titleFont
            color: p.titleColor
        }
    }

    // Only the capsule takes the pointer.
    RoundedMask {
        id: mask
        width: root.width
        height: root.height
    }
    containmentMask: mask
    HoverHandler {
        id: hover
    }
    MouseArea {
        anchors.fill: parent
        containmentMask: mask
        enabled: p.interactive
        onClicked: root.clicked()
    }
}
