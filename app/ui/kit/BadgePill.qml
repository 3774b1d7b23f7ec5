import QtQuick
import Ostrel.Kit.Core

// A compact tag tinted with one colour, with a thin border.
Text {
    id: root

    property color tint: AppChrome.accent
    property bool isMono: false
    property real size: 9
    property bool dark: false

    leftPadding: p.horizontalPadding
    rightPadding: p.horizontalPadding
    topPadding: p.verticalPadding
    bottomPadding: p.verticalPadding
    textFormat: Text.PlainText
    font: p.font
    color: tint

    BadgePillPresenter {
        id: p
        tint: root.tint
        isMono: root.isMono
        size: root.size
        dark: root.dark
    }

    Rectangle {
        z: -1
        anchors.fill: parent
        radius: p.cornerRadius
        color: p.fill
        Outline {
            lineWidth: p.borderWidth
            cornerRadius: p.cornerRadius
            border.color: p.border
        }
    }
}
